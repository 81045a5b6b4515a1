// A tiny runtime library for the tests: a few entry points that record their
// arguments. Built several times with different STUB_ID values and with or
// without some entry points (STUB_PARTIAL, STUB_NO_CLOSE). The declarations generated from
// the operation table make the compiler check every signature defined here.
#include <veltoifc/VeltoApiTable.h>
#include <veltoifc/VeltoDataChangeListener.h>
#include <veltoifc/iVelto.h>

#include "StubRecord.h"

#include <cstring>
#include <cwchar>

using Char = wchar_t;
using Value = veltoifc_2_21::VeltoValueType<wchar_t>;
using String = veltoifc_2_21::VeltoStringType<wchar_t>;
using veltoifc_2_21::VeltoInterruptCallback;

#define STUB_DECLARE(Operation, Fcn, Symbol, Suffix, Library, Ret, Params, ...) \
    extern "C" Ret VELTO_API_SYMBOL_W(Symbol, Suffix) Params;
VELTO_API_TABLE(STUB_DECLARE, VELTO_API_IGNORE, STUB_DECLARE, VELTO_API_IGNORE, VELTO_API_IGNORE)

namespace {
StubRecord record = {};

void Record(const char* entry, long a0 = 0, long a1 = 0, const void* p0 = nullptr,
            const void* p1 = nullptr, const wchar_t* text = nullptr) {
    std::strncpy(record.lastEntry, entry, sizeof(record.lastEntry) - 1);
    ++record.calls;
    record.args[0] = a0;
    record.args[1] = a1;
    record.pointers[0] = p0;
    record.pointers[1] = p1;
    record.text[0] = L'\0';
    if (text != nullptr) std::wcsncpy(record.text, text, 63);
}
}  // namespace

extern "C" StubRecord* StubRecordOf() {
    return &record;
}

extern "C" int VeltoProjectOpenW(const wchar_t* commandline, int* handle) {
    Record("VeltoProjectOpenW", 0, 0, handle, nullptr, commandline);
    *handle = STUB_ID;
    return 1;
}

#ifndef STUB_NO_CLOSE
extern "C" int VeltoProjectClose(int handle, int interactive) {
    Record("VeltoProjectClose", handle, interactive);
    return handle == STUB_ID ? 1 : 0;
}
#endif

// Reports code 42 and a text of record.errorTextLength letters a..z repeated.
extern "C" int VeltoAPILastErrorW(int* code, wchar_t* message) {
    Record("VeltoAPILastErrorW", 0, 0, message);
    *code = 42;
    int length = record.errorTextLength;
    if (length > veltoifc_2_21::ErrorBufSize - 1) length = veltoifc_2_21::ErrorBufSize - 1;
    for (int i = 0; i < length; ++i) message[i] = static_cast<wchar_t>(L'a' + i % 26);
    message[length] = L'\0';
    return 1;
}

extern "C" int VeltoProcedureRunW(int handle, int* argtype, Value* arglist, int* result) {
    Record("VeltoProcedureRunW", handle, 0, argtype, arglist);
    *result = 7;
    return 1;
}

extern "C" int VeltoProcedureAsyncRunCreateW(int handle, int* argtype, Value* arglist,
                                             int* request) {
    Record("VeltoProcedureAsyncRunCreateW", handle, 0, argtype, arglist);
    *request = 9;
    return 1;
}

extern "C" int VeltoMeNodeRenameW(int MEH, const wchar_t* newName) {
    Record("VeltoMeNodeRenameW", MEH, 0, nullptr, nullptr, newName);
    return 1;
}

extern "C" int VeltoAttributeSetCalendarConventionW(int handle, wchar_t* convention) {
    Record("VeltoAttributeSetCalendarConventionW", handle, 0, nullptr, nullptr, convention);
    return 1;
}

extern "C" int VeltoValueRetrieveW(int handle, int* tuple, Value* value) {
    Record("VeltoValueRetrieveW", handle, 0, tuple, value);
    value->Double = 1.5;
    return 1;
}

extern "C" int VeltoAttributeType(int handle, int* type) {
    Record("VeltoAttributeType", handle);
    *type = 30;
    return 1;
}

extern "C" int VeltoMeNodeMoves(int MEH, int pMEH, int pos) {
    Record("VeltoMeNodeMoves", MEH, pMEH);
    return pos;
}

extern "C" int veltoapi_get_control(int timeout) {
    Record("veltoapi_get_control", timeout);
    return 1;
}

extern "C" bool velto_has_control() {
    Record("velto_has_control");
    return true;
}

extern "C" bool AddVirtualDataFileSystem(void* ptr, bool deleteOnExit) {
    Record("AddVirtualDataFileSystem", deleteOnExit, 0, ptr);
    return deleteOnExit;
}

// MeTypeFromName takes wide text without a suffix; the suffixed name is a trap.
extern "C" int VeltoMeTypeFromName(const wchar_t* name) {
    Record("VeltoMeTypeFromName", 0, 0, nullptr, nullptr, name);
    return 1;
}
extern "C" int VeltoMeTypeFromNameW(const wchar_t*) {
    Record("VeltoMeTypeFromNameW");
    return -1;
}

extern "C" void VeltLoggerInitFromConfigfileW(const wchar_t* filename) {
    Record("VeltLoggerInitFromConfigfileW", 0, 0, nullptr, nullptr, filename);
}

// Defined under its C++ name: the interface must find it by its linker name.
void velto_install_DataChangeListener(VeltoDataChangeListener* listener) {
    Record("velto_install_DataChangeListener", 0, 0, listener);
    listener->OnDataChange();
}

#ifdef STUB_PARTIAL
// Only the unsuffixed name, which a 3.14 wide interface must not take.
extern "C" int VeltoAttributeName(int handle, String*) {
    Record("VeltoAttributeName", handle);
    return 1;
}
#else
extern "C" int VeltoAttributeNameW(int handle, String* name) {
    Record("VeltoAttributeNameW", handle, 0, name);
    return 1;
}

extern "C" void VeltoGetVersionNumber(int* major, int* minor, int* patch, int* revision) {
    Record("VeltoGetVersionNumber");
    *major = 3;
    *minor = 14;
    *patch = 0;
    *revision = STUB_ID;
}
#endif
