#pragma once

// The recorder kinds by the titles the server stores as a recorder's "Type", in the order of the set-up
// pane's type pop-up. Plain text so that the fake qxserver shares them.
namespace qxrec {

inline constexpr const char* kRecorderTypes[5] = {"AIFF file", "WAV file", "MP3 file", "MP3 stream", "AAC file"};
inline constexpr int kStreamType = 3;

} // namespace qxrec
