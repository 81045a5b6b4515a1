// Opens a project whose file content is given in memory, through the runtime's entry points.
#pragma once

#include <reference_runtime/EntryPoints.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace veltopy_fuzz {

using namespace velto_reference::entry_points;

// An anonymous in-memory file, so that each input is opened by path without touching the disk.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view content) : m_fd(memfd_create("project", 0)) {
        if (m_fd < 0) return;
        for (std::size_t written = 0; written < content.size();) {
            ssize_t n = write(m_fd, content.data() + written, content.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() {
        if (m_fd >= 0) close(m_fd);
    }
    std::wstring path() const { return L"/proc/self/fd/" + std::to_wstring(m_fd); }

private:
    int m_fd;
};

// The code of the runtime's latest failure; `expected` lists the codes a finding is not.
inline void expectLastError(std::initializer_list<int> expected) {
    int code = 0;
    wchar_t message[veltoifc_2_21::ErrorBufSize] = {};
    if (VeltoAPILastErrorW(&code, message) == 1)
        for (int allowed : expected)
            if (code == allowed) return;
    std::fprintf(stderr, "unexpected failure %d: %ls\n", code, message);
    __builtin_trap();
}

// Owns an open project; closing it must succeed, whatever was done with it.
class OpenProject {
public:
    explicit OpenProject(std::string_view content) {
        MemoryFile file(content);
        std::wstring commandLine = file.path();
        if (VeltoProjectOpenW(commandLine.c_str(), &m_handle) != 1) m_handle = 0;
    }
    OpenProject(const OpenProject&) = delete;
    OpenProject& operator=(const OpenProject&) = delete;
    ~OpenProject() {
        if (m_handle != 0 && VeltoProjectClose(m_handle, 0) != 1) __builtin_trap();
    }
    bool isOpen() const { return m_handle != 0; }

private:
    int m_handle = 0;
};

}  // namespace veltopy_fuzz
