# Audio tracks: the header parsers (pure, fuzzable) and the converters that
# decode uploads into CD audio with sox, mpg123 and ogg123.
add_library(audio STATIC
  ByteReader.cpp
  WavHeader.cpp
  MP3Info.cpp
  OggInfo.cpp
  OggStreamCheck.cpp
  AudioToWAV.cpp
  WAVToWAV.cpp
  MP3ToWAV.cpp
  OggToWAV.cpp)
target_link_libraries(audio PUBLIC core config process)

redodorud_test(audio_test
  AudioHeaders_test.cpp
  AudioToWAV_test.cpp
  LIBS audio)
