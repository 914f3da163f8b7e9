#pragma once

namespace qx {

// The program builds and frees large row sets over and over (a browser column of a whole library is
// a table of some 100,000 rows of text). Freed heap is kept for the next one instead of being handed back
// to the system and faulted in again page by page. Call once at start-up.
void keepFreedMemoryForReuse();

} // namespace qx
