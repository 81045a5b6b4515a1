/*
 * Finds a loadable runtime library and hands out interface objects that match its generation. A
 * search opens candidates in a fixed order, yields a path and a kind, and collects failure reasons
 * per thread. The Get functions search only while their cached pointer is null and keep the
 * created object until the factory is destroyed; CreateUnicodeInterface searches on each call and
 * shares ownership with its caller.
 */
#include <veltoifc/DynamicLib.h>
#include <veltoifc/iFactoryManage.h>
#include <veltoifc/iVeltoFactory.h>
#include <veltoifc/iVeltoVariants.h>

namespace veltoifc_2_21 {

namespace {
constexpr const char* kLib314 = "libvelto3.so";
constexpr const char* kLib313 = "libvelto.so";

// Why the calling thread's last search found no usable runtime; per thread
// so that a caller reads the reasons of its own search.
thread_local std::string t_LoadFailure;

void NoteLoadFailure(const std::string& reason) {
    if (!t_LoadFailure.empty()) t_LoadFailure += "; ";
    t_LoadFailure += reason;
}

// The search only decides path and kind, so the library is closed at once.
bool TryLoadLibrary(const std::string& path) {
    const veltoifc_Common::DynamicLib library(path.c_str());
    if (!library.Valid()) NoteLoadFailure(library.LoadError());
    return library.Valid();
}

template <typename Interface>
void Release(Interface*& cached) {
    // Cached objects must also implement iFactoryManage, since Delete() is reached through it; the
    // reference cast throws std::bad_cast for one that does not.
    if (cached != nullptr) dynamic_cast<iFactoryManage&>(*cached).Delete();
    cached = nullptr;
}
}  // namespace

iVeltoFactory& iVeltoFactory::Singleton() {
    static iVeltoFactory factory;
    return factory;
}

iVeltoFactory::~iVeltoFactory() {
    Release(m_Existing_iVeltoCCP);
    Release(m_Existing_iVeltoUTF8);
    Release(m_Existing_iVeltoUNI);
}

// Bare file names leave the lookup to the loader's own rules. The 3.14 library is tried first and
// wins when both can be loaded.
int iVeltoFactory::FindLibVeltoInCurrentModules(std::string& dllPath) {
    dllPath = kLib314;
    if (TryLoadLibrary(dllPath)) return FOUND_LIB_314;
    dllPath = kLib313;
    if (TryLoadLibrary(dllPath)) return FOUND_LIB_313ASC;
    dllPath.clear();
    return FOUND_NONE;
}

// A folder "/opt/velto" gives "/opt/velto/libvelto3.so"; a null one gives bare names. After a
// failure dllPath still holds the last candidate, so callers must go by the returned kind.
int iVeltoFactory::FindLibVeltoViaTrialAndError(const char* dllSearchPath, std::string& dllPath) {
    const std::string folder = dllSearchPath != nullptr ? std::string(dllSearchPath) + "/" : "";
    dllPath = folder + kLib314;
    if (TryLoadLibrary(dllPath)) return FOUND_LIB_314;
    dllPath = folder + kLib313;
    if (TryLoadLibrary(dllPath)) return FOUND_LIB_313ASC;
    return FOUND_NONE;
}

int iVeltoFactory::GetVeltoDllPath(bool usedInExternalVeltoDLL, const char* dllSearchPath,
                                   std::string& dllPath) {
    // Cleared once per search and not between its two stages, so a complete failure lists the
    // reasons of both.
    t_LoadFailure.clear();
    int kind = usedInExternalVeltoDLL ? FindLibVeltoInCurrentModules(dllPath) : FOUND_NONE;
    if (kind == FOUND_NONE) kind = FindLibVeltoViaTrialAndError(dllSearchPath, dllPath);
    return kind;
}

std::string iVeltoFactory::LastLoadFailure() {
    return t_LoadFailure;
}

std::shared_ptr<iVeltoW> iVeltoFactory::CreateUnicodeInterface(bool usedInExternalVeltoDLL,
                                                               const char* dllNameHint) {
    std::string dllPath;
    const int kind = GetVeltoDllPath(usedInExternalVeltoDLL, dllNameHint, dllPath);
    if (kind == FOUND_LIB_314) {
        // An earlier candidate may have failed before this one loaded; its reason no longer
        // matters.
        t_LoadFailure.clear();
        return CreateSharedVeltoW_uni_314(dllPath.c_str());
    }
    if (kind != FOUND_NONE)
        NoteLoadFailure(dllPath +
                        ": a runtime of generation 3.13, which the wide interface "
                        "cannot use (it needs libvelto3.so)");
    return {};
}

}  // namespace veltoifc_2_21

namespace veltoifc_2_21 {

// Once an object is cached, both search arguments are ignored. A failed search caches nothing, so
// the next call searches again.
template <typename Interface>
Interface* iVeltoFactory::GetCached(Interface*& cached, const Family<Interface>& family,
                                    bool usedInExternalVeltoDLL, const char* dllSearchPath) {
    if (cached != nullptr) return cached;
    std::string dllPath;
    switch (GetVeltoDllPath(usedInExternalVeltoDLL, dllSearchPath, dllPath)) {
        case FOUND_LIB_314:
            cached = family.lib314(dllPath.c_str());
            break;
        case FOUND_LIB_313ASC:
            cached = family.lib313asc(dllPath.c_str());
            break;
        case FOUND_LIB_313UNI:
            cached = family.lib313uni(dllPath.c_str());
            break;
        default:
            break;
    }
    // The reasons survive only when no object came out, for LastLoadFailure to report.
    if (cached != nullptr) t_LoadFailure.clear();
    return cached;
}

// The creation functions of the variants whose names start with Prefix.
#define VELTO_FAMILY(Interface, Prefix)                                                  \
    Family<Interface> {                                                                  \
        [](const char* path) -> Interface* { return Create##Prefix##314(path); },        \
            [](const char* path) -> Interface* { return Create##Prefix##313asc(path); }, \
            [](const char* path) -> Interface* { return Create##Prefix##313uni(path); }  \
    }

iVeltoW* iVeltoFactory::GetUnicodeInterface(bool usedInExternalVeltoDLL,
                                            const char* dllSearchPath) {
    // The prefix is pasted into the creation names, here giving CreateiVeltoW_uni_314 for a 3.14
    // runtime.
    return GetCached(m_Existing_iVeltoUNI, VELTO_FAMILY(iVeltoW, iVeltoW_uni_),
                     usedInExternalVeltoDLL, dllSearchPath);
}

iVeltoA* iVeltoFactory::GetUTF8Interface(bool usedInExternalVeltoDLL, const char* dllSearchPath) {
    return GetCached(m_Existing_iVeltoUTF8, VELTO_FAMILY(iVeltoA, iVeltoA_UTF8_),
                     usedInExternalVeltoDLL, dllSearchPath);
}

iVeltoA* iVeltoFactory::GetCCPInterface(bool usedInExternalVeltoDLL, const char* dllSearchPath) {
    return GetCached(m_Existing_iVeltoCCP, VELTO_FAMILY(iVeltoA, iVeltoA_CCP_),
                     usedInExternalVeltoDLL, dllSearchPath);
}

#undef VELTO_FAMILY

}  // namespace veltoifc_2_21
