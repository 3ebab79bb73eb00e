// A point at which tests stop a simulated write: with the environment
// variable REDodorudSimHold naming a path, a writing tool (cdrecord-dummy,
// growisofs-dummy), before it opens what it writes or starts the image
// tool, creates PATH.waiting and waits until PATH exists, which it then
// removes. A test can so change the files of a project at a moment it
// knows: after the server has checked them and started the tools, before
// the tools read them. Without the variable nothing waits.
#pragma once

namespace sim {

// Waits as described (at most five minutes, so a test that forgets to let
// go does not leave a tool behind for ever).
void holdBeforeWriting();

}  // namespace sim
