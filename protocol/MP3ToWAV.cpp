/*
 * Builds the mp3 converter from the configured decoder path, read at construction.
 */
#include "protocol/MP3ToWAV.h"

#include "config/Config.h"

MP3ToWAV::MP3ToWAV()
    : AudioToWAV("mp3", {{Config::get().active(setting::mpg123Path).str(),
                          {"-q", "-r", "44100", "-s", "--stereo", "-"}}}) {}
