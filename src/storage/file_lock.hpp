// The lock that marks a container file in use.
//
// A writer creates its temporary container file under an exclusive `flock` and keeps the lock,
// through a descriptor of its own, until the container is stored (or, for a recovered prefix left
// by the circuit breaker, until the process ends). Whoever cleans the `raw` directory up treats a
// temporary or published file that no process holds as left over by a process that ended inside a
// recording or a save (killed, say). A `flock` belongs to the open file: a forked child that
// inherits the descriptor keeps the file in use as long as it lives, and closing one copy never
// lets go of the others' lock, so nothing here ever unlocks explicitly: closing is the only release.
#pragma once

#include <string>
#include <utility>

namespace tarn {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileLock();

  // Another descriptor of the same open file, so of the same lock. Throws IoError.
  static FileLock share(int fd);
  // The same for this lock (none when it holds nothing). Throws IoError.
  FileLock copy() const { return fd_ >= 0 ? share(fd_) : FileLock(); }
  // Keeps the file in use until the process ends.
  void keep_until_exit() noexcept { fd_ = -1; }
  // The descriptor, no longer closed here.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Creates `path` exclusively (mode 0666 before the umask, read and write, close-on-exec) and takes
// its lock; answers the descriptor. A file made again if a cleaner removed it before the lock was
// taken. On a file system without `flock` the file is left unlocked (no cleaner can lock it
// either, so none removes it). Throws IoError.
int create_locked_file(const std::string& path);

// A published container stays in use until the store that follows its publication has ended
// (`stored`, whatever its outcome), even once its capture is gone.
void hold_until_stored(const std::string& final_path, FileLock lock);
void stored(const std::string& final_path) noexcept;
// Another hold of a published container waiting for its store (none when it is not held, or
// when no descriptor is left to copy it): the file stays in use until this one is let go too,
// whatever its store does.
FileLock hold_again(const std::string& final_path) noexcept;

}  // namespace tarn
