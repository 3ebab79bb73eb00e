// The two time texts of a burn job: the volume ID an image gets when the
// client set none, and the job time in the image's publisher field.
#pragma once

#include <ctime>
#include <string>

// Local time as "2003-05-17 14:05" (month, day, hour and minute with two
// digits): the volume ID of an image whose client gave none.
std::string defaultVolumeId(time_t when);
std::string defaultVolumeId();

// Local time as "20030517 14:05:09": the job's start in the publisher text.
std::string jobTimeText(time_t when);
