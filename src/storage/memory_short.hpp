// When the system refuses memory (an address-space limit, an overcommit policy): the storage goes
// on with less (heap storage instead of the huge-page region, arenas that wait for the storage of
// chunks written, no staging buffer, a writer thread with a smaller stack), keeps what was
// recorded, and says so once per process. What was refused is noted wherever it happens (a writer thread included); the
// warning is given later by a thread that holds the interpreter lock and no lock of ours.
#pragma once

#include <cstddef>

namespace tarn {

// Notes that `bytes` of memory for `what` could not be had (`error`: the errno, 0 for a failed
// allocation). The first note is the one the warning names. Never fails, allocates nothing.
void note_memory_refused(const char* what, std::size_t bytes, int error) noexcept;

// The first refusal noted: the bytes, what for and the system's reason; null when none was.
const char* memory_refusal() noexcept;

// Warns once per process, on the "tarn" logger, of the first refusal noted, if any. With the
// interpreter lock, no lock of ours held.
void warn_memory_refused_once() noexcept;

// A record could not be made for want of memory: it is left out of the trace. Warns once per
// process; later ones are left out silently. With the interpreter lock, no lock of ours held.
void warn_record_left_out_once() noexcept;

}  // namespace tarn
