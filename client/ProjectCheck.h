// What lumbrin checks after the greeting and before the first byte of a
// project is sent: that the server can do every option asked for (read from
// its feature summary), and that the project fits on a medium of the chosen
// type. Each refusal names the option, or the size and the limit, so a user
// learns in a second what an upload of hundreds of megabytes would have
// told only at its end.
#pragma once

#include <string>

#include "client/Options.h"
#include "client/ServerFeatures.h"
#include "client/UploadPlan.h"

class ProjectCheck {
 public:
  // Throws ClientFailure (server) for the first option the server cannot
  // do: "--verify: this server does not verify media (it offers: ...)".
  static void options(const ServerFeatures& features, const Options& options,
                      const UploadPlan& plan);
  // Throws ClientFailure (local file) when the project cannot fit on a
  // medium of the chosen type (--medium, else CD-R), and suggests a DVD
  // type of the server when one would take it.
  static void size(const ServerFeatures& features, const Options& options, const UploadPlan& plan);

  // The least the image of a data project takes: every file in whole
  // 2048-byte blocks, a block per directory. An image file counts as it is.
  // Audio tracks are not estimated (their size on the disc is known only
  // once the server has decoded them); 0 then.
  static long long leastImageBytes(const UploadPlan& plan, const Options& options);
  // What the server offers, for the refusals: "media CD-R CD-RW DVD+RW;
  // audio CDs (WAV, MP3); up to 3 copies".
  static std::string offers(const ServerFeatures& features);
};
