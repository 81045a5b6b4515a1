// Finds the runtime library, recognises its generation and builds the
// matching interface over it.
#pragma once

#include <veltoifc/iVelto.h>

#include <memory>
#include <string>

namespace veltoifc_2_21 {

class iVeltoFactory {
public:
    // Library kinds, the result of every search.
    enum {
        FOUND_NONE = 0,
        FOUND_LIB_314 = 1,     // libvelto3.so: generation 3.14
        FOUND_LIB_313ASC = 2,  // libvelto.so: generation 3.13, narrow text
        FOUND_LIB_313UNI = 3,  // generation 3.13, wide text; never found by the search
    };

    static iVeltoFactory& Singleton();

    iVeltoFactory(const iVeltoFactory&) = delete;
    iVeltoFactory& operator=(const iVeltoFactory&) = delete;

    // Tries the bare names "libvelto3.so" then "libvelto.so", which the loader
    // resolves by its own rules (a library already loaded is found).
    int FindLibVeltoInCurrentModules(std::string& dllPath);
    // Tries dllSearchPath + "/libvelto3.so" then + "/libvelto.so", or the bare
    // names when dllSearchPath is null. On FOUND_NONE dllPath keeps the last
    // name tried.
    int FindLibVeltoViaTrialAndError(const char* dllSearchPath, std::string& dllPath);
    // The bare names first when usedInExternalVeltoDLL, then the folder.
    int GetVeltoDllPath(bool usedInExternalVeltoDLL, const char* dllSearchPath,
                        std::string& dllPath);

    // Why the calling thread's last search found no usable runtime (see
    // lastLoadFailure); empty when it found one.
    static std::string LastLoadFailure();

    // A new wide interface over a 3.14 runtime, or an empty pointer when none
    // is found (also when the runtime found is of generation 3.13).
    std::shared_ptr<iVeltoW> CreateUnicodeInterface(bool usedInExternalVeltoDLL,
                                                    const char* dllNameHint);

    // The interface of each family over the runtime found, built on the first
    // call and cached for the rest of the process (later calls do not search);
    // null when no runtime is found, and then nothing is cached.
    iVeltoW* GetUnicodeInterface(bool usedInExternalVeltoDLL, const char* dllSearchPath);
    iVeltoA* GetUTF8Interface(bool usedInExternalVeltoDLL, const char* dllSearchPath);
    iVeltoA* GetCCPInterface(bool usedInExternalVeltoDLL, const char* dllSearchPath);

private:
    iVeltoFactory() = default;

    // The creation functions of one family, by runtime kind.
    template <typename Interface>
    struct Family {
        Interface* (*lib314)(const char*);
        Interface* (*lib313asc)(const char*);
        Interface* (*lib313uni)(const char*);
    };
    template <typename Interface>
    Interface* GetCached(Interface*& cached, const Family<Interface>& family,
                         bool usedInExternalVeltoDLL, const char* dllSearchPath);
    ~iVeltoFactory();

    // Interfaces handed out by the cached getters; owned by the factory.
    iVeltoA* m_Existing_iVeltoCCP = nullptr;
    iVeltoA* m_Existing_iVeltoUTF8 = nullptr;
    iVeltoW* m_Existing_iVeltoUNI = nullptr;
};

}  // namespace veltoifc_2_21
