// The DVD layer of the connection handler: which DVD media the writers can
// take. DVD writing itself joins this class with the DVD tools.
#pragma once

#include "protocol/Server.h"

class DVDplusRW : public Server {
 public:
  using Server::Server;

  // The DVD media types at least one writer can write, in the order
  // DVD-R, DVD-RW, DVD+R, DVD+RW, separated by single blanks.
  static std::string writableDVDTypes();

 protected:
  // "<type> support disabled!" when DVDSupport is off; "No <type> writer
  // available!" when no writer can write that type.
  void checkMediumSupport(const std::string& medium) override;
};
