// Owner of one shared library opened with the platform's dynamic loader.
#pragma once

#include <string>

namespace veltoifc_Common {

class DynamicLib {
public:
    // Opens szFileName when it is not null; a failed open leaves the object
    // invalid without an error.
    explicit DynamicLib(const char* szFileName = nullptr);
    virtual ~DynamicLib();

    DynamicLib(const DynamicLib&) = delete;
    DynamicLib& operator=(const DynamicLib&) = delete;
    DynamicLib(DynamicLib&& other) noexcept;
    DynamicLib& operator=(DynamicLib&& other) noexcept;

    // Opens szFileName (the program itself when it is null), closing any
    // library held before; returns whether the open succeeded.
    virtual bool Open(const char* szFileName);
    virtual void Close();
    // Address of an exported symbol of this library; null when it has none
    // or nothing is loaded.
    virtual void* GetProcAddress(const char* szProcName);
    virtual bool Valid() const;
    // The loader's reason for the last failed open; empty after a success.
    const std::string& LoadError() const { return m_LoadError; }

private:
    void OpenLibrary(const char* szFileName);

    void* m_hModule = nullptr;
    std::string m_LoadError;
};

}  // namespace veltoifc_Common
