// The pieces of saving, loading and pickling that do not depend on the class:
// bytes in and out, whole-file input and output, and the pickle tuple.
#include "python/spatial_persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "common/parallel.h"

namespace qm::py {

namespace {

// "No such file or directory (os error 2)".
[[noreturn]] void os_error(int err) {
    value_error(format("{} (os error {})", std::error_code(err, std::system_category()).message(), err));
}

// A path as the system takes it: a NUL byte would cut it short.
const char* checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) value_error("file name contained an unexpected NUL byte");
    return path.c_str();
}

// Closes a descriptor on every way out; the result of closing is not looked at.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// Fills `out` from the start of a regular file in blocks read at once on the
// worker pool (a large file comes from the page cache faster so) and returns
// how many bytes from the start it holds: all of them, or fewer where the
// file has become shorter. A small file is left to the caller's reads (0).
std::size_t read_at_once(int fd, std::span<uint8_t> out) {
    constexpr std::size_t kBlock = std::size_t{4} << 20;
    if (out.size() < 2 * kBlock) return 0;
    std::vector<std::size_t> got(block_count(out.size(), kBlock), 0);
    parallel_blocks(out.size(), kBlock, [&](std::size_t b, std::size_t begin, std::size_t end) {
        std::size_t done = begin;
        while (done < end) {
            const ssize_t n = ::pread(fd, out.data() + done, end - done, static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                os_error(errno);
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        got[b] = done - begin;
    });
    return done_from_start(got, kBlock);
}

int open_file(const std::string& path, int flags) {
    const char* p = checked_path(path);
    for (;;) {
        const int fd = ::open(p, flags | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EINTR) os_error(errno);
    }
}

}  // namespace

std::span<const uint8_t> bytes_view(PyObject* o) {
    if (!PyBytes_Check(o)) type_error(format("'{}' object cannot be converted to 'PyBytes'", type_name(o)));
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

uint8_t* new_bytes(Ref& out, std::size_t n) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    out = Ref::steal(b);
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b));
}

void write_whole_file(const std::string& path, std::span<const uint8_t> bytes) {
    const FileCloser file{open_file(path, O_WRONLY | O_CREAT | O_TRUNC)};
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            os_error(errno);
        }
        if (n == 0) value_error("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

Vec<uint8_t> read_whole_file(const std::string& path) {
    const FileCloser file{open_file(path, O_RDONLY)};
    // The size the file has now is a hint: the read goes on to the end.
    struct stat st {};
    std::size_t hint = 0;
    if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
    Vec<uint8_t> out = uninit_vec<uint8_t>(hint + 1);
    std::size_t filled = read_at_once(file.fd, std::span<uint8_t>(out.data(), hint));
    if (filled != 0 && ::lseek(file.fd, static_cast<off_t>(filled), SEEK_SET) < 0) os_error(errno);
    for (;;) {
        if (filled == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(file.fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            os_error(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

PyObject* reduce_tuple(PyTypeObject* cls, Ref state) {
    Ref module = Ref::checked(PyImport_ImportModule("quillmarsh._core.spatial"));
    Ref reconstruct = Ref::checked(PyObject_GetAttrString(module.get(), "_reconstruct"));
    Ref args = Ref::checked(PyTuple_Pack(1, reinterpret_cast<PyObject*>(cls)));
    return check(PyTuple_Pack(3, reconstruct.get(), args.get(), state.get()));
}

}  // namespace qm::py
