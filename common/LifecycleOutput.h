#pragma once
// Where the log engine's life-cycle lines go ("#### Log engine initialization.", the flusher's
// start and stop): standard output when the log level is debug (UPDATER_LOG_LEVEL), nowhere
// otherwise, so they never mix into what a user or a script reads. A mode whose standard output
// is data may send them elsewhere. Set it first thing in main, before the log engine starts; the
// engine only reads it.

#include <ostream>

namespace Velmora {

// The stream for life-cycle lines, or null when they are not written.
std::ostream* LifecycleStream();
// Replaces the choice above (null: not written).
void SetLifecycleStream(std::ostream* stream);

}  // namespace Velmora
