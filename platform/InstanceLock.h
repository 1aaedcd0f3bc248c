#pragma once
// One process at a time per name: an exclusive lock on a small file of this user's, held from
// Acquire until the object goes, the process ends, or the process image is replaced. The lock's
// descriptor is close-on-exec, so neither the programs the process starts nor a program it
// becomes (execv) hold it: the product started in place of the updater can start it again at
// once. The folders the caller owns are made owner-only and opened level by level without
// following a link; the lock file is opened the same way and must be this user's regular file.
// Lock files are never removed: removing one that another process waits on would let two
// processes hold "the" lock at once. An object is used by one thread; nothing throws.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Platform {

class InstanceLock {
public:
    enum class Result {
        Acquired,  // this object holds the lock
        Busy,      // another process held it for the whole wait
        Failed,    // no lock file could be had (`reason` says why)
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock on <root>/<owned levels...>/<name>, waiting up to `wait` while another process
    // holds it (polled a few times a second). `root` is the user's folder (made when missing, a
    // link there is the user's choice and followed); each of `ownedLevels` is made mode 0700 when
    // missing and must be a folder of this user's that no one else may write, reached without
    // following a link. `name` is a plain file name. Called again while held, answers Acquired.
    Result Acquire(const std::string& root, const std::vector<std::string>& ownedLevels, const std::string& name,
                   std::chrono::milliseconds wait, std::string* reason = nullptr);

    bool Held() const { return m_native != -1; }
    // Lets the lock go (the destructor does the same).
    void Release();

private:
    // The lock file's descriptor (a handle's bits where the system has handles); -1 when not held.
    std::intptr_t m_native = -1;
};

}  // namespace Velmora::Platform
