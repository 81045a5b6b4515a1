/*
 * Owns one dlopen handle: opening first closes the one held before, moving leaves the source
 * without a handle, and destruction closes it. A null handle means nothing is loaded. A failed
 * open does not throw but keeps the loader's reason as text.
 */
#include <veltoifc/DynamicLib.h>

#include <dlfcn.h>

#include <utility>

namespace veltoifc_Common {

void DynamicLib::OpenLibrary(const char* szFileName) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_GLOBAL
    // offers the symbols to libraries loaded later.
    m_hModule = dlopen(szFileName, RTLD_NOW | RTLD_GLOBAL);
    const char* reason = m_hModule == nullptr ? dlerror() : nullptr;
    m_LoadError = reason != nullptr ? reason : "";
}

DynamicLib::DynamicLib(const char* szFileName) {
    // A null name opens nothing here, unlike in Open.
    if (szFileName != nullptr) OpenLibrary(szFileName);
}

DynamicLib::~DynamicLib() {
    Close();
}

DynamicLib::DynamicLib(DynamicLib&& other) noexcept
    : m_hModule(std::exchange(other.m_hModule, nullptr)),
      m_LoadError(std::move(other.m_LoadError)) {}

DynamicLib& DynamicLib::operator=(DynamicLib&& other) noexcept {
    if (this != &other) {
        Close();
        m_hModule = std::exchange(other.m_hModule, nullptr);
        m_LoadError = std::move(other.m_LoadError);
    }
    return *this;
}

bool DynamicLib::Open(const char* szFileName) {
    Close();
    // A null name opens the program itself, as the loader defines it.
    OpenLibrary(szFileName);
    return Valid();
}

void DynamicLib::Close() {
    if (m_hModule != nullptr) {
        dlclose(m_hModule);
        m_hModule = nullptr;
    }
}

void* DynamicLib::GetProcAddress(const char* szProcName) {
    // dlsym with a null handle would search every loaded library instead.
    return m_hModule != nullptr ? dlsym(m_hModule, szProcName) : nullptr;
}

bool DynamicLib::Valid() const {
    return m_hModule != nullptr;
}

}  // namespace veltoifc_Common
