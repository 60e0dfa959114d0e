#pragma once

// What a handler may ask of the event loop it runs on, to time its reads.

namespace tessary::http {

/// True when the event loop on this thread is serving other requests beside the caller's. Kept
/// by the connections of a server whose loops run one thread each; false on any other thread.
bool LoopServesOthers();

}  // namespace tessary::http
