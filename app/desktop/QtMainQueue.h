#pragma once
// The dispatch main queue inside the Qt event loop: a block queued on the main queue from any thread
// posts one event to the loop, which runs the main queue's blocks on the main thread. Nothing polls.
namespace zelo_qt {

// Once, on the main thread, after the QApplication exists.
void installMainQueueInEventLoop();

}  // namespace zelo_qt
