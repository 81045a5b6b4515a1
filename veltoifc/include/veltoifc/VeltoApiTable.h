// The one list of runtime operations. Everything that must agree on them is
// generated from it: the abstract interface iVeltoT, the entry-point cache
// index ALL_VELTO_API_FUNCTIONS, the exported-name table, the forwarders of
// the interface implementations, and the entry points a runtime exports.
//
// Rows appear in the order of iVeltoT's virtual table. Each row is one of:
//
//   FORWARD(Operation, Fcn, Symbol, Suffix, Library, Ret, Params, Args)
//       An operation that owns entry point FCN_<Fcn> and forwards its
//       arguments to it unchanged. Params is the parameter list of both the
//       operation and the entry point; Args names the parameters in order.
//   SHARED(Operation, Fcn, Ret, Params, Args, Flow)
//       A second operation forwarding to the entry point of an earlier row
//       (the S form of an N/S pair); it adds no cache slot. Flow tells which
//       way the text of its value records goes: Input (the caller's texts are
//       written) or Output (the runtime fills the caller's buffers); an
//       interface whose text differs from the runtime's converts them.
//   CUSTOM(Operation, Fcn, Symbol, Suffix, Library, Ret, EntryParams, Params)
//       An operation that owns entry point FCN_<Fcn> but adapts its arguments;
//       EntryParams is the entry point's parameter list (in the same column as
//       FORWARD's Params, so one macro can declare the entry points of both
//       kinds), Params the operation's. Implementations write these by hand.
//   SLOT(Fcn)
//       A cache slot FCN_<Fcn> that belongs to no operation and no entry point.
//   LOCAL(Operation, Ret, Params)
//       An operation the interface answers itself; it never reaches the
//       runtime and has no cache slot.
//
// Columns:
//   Symbol   the exported name of the entry point as an identifier token,
//            without the text suffix ("Velto" + Fcn except for a few).
//   Suffix   Text: the entry point carries text, so a 3.14 runtime exports it
//            with a suffix naming the text width ("W" wide, "A" narrow);
//            Plain: never suffixed.
//   Library  Runtime: looked up in the runtime library; EventBus: looked up in
//            the companion event-bus library.
//   Params   uses the placeholder type names Char (text character of the
//            side that declares it), Value (VeltoValueType<Char>) and String
//            (VeltoStringType<Char>); the includer must have them in scope.
//
// The cache slots (FORWARD, CUSTOM and SLOT rows) are numbered from 0 in row
// order; FCN_MAX follows the last one.
//
// A runtime declares its entry points with, for example:
//   #define ENTRY(Op, Fcn, Sym, Suffix, Lib, Ret, EntryParams, ...)
//       extern "C" Ret VELTO_API_SYMBOL_W(Sym, Suffix) EntryParams;
//   VELTO_API_TABLE(ENTRY, VELTO_API_IGNORE, ENTRY, VELTO_API_IGNORE,
//                   VELTO_API_IGNORE)
#pragma once

#include <veltoifc/iVeltoCharTypes.h>

#include <cstddef>

#define VELTO_API_IGNORE(...)

// Symbol of an entry point in a runtime whose text is wide ("W") or narrow
// ("A"), and as a string literal for lookups.
#define VELTO_API_SYMBOL_W(Symbol, Suffix) VELTO_API_SYMBOL_W_##Suffix(Symbol)
#define VELTO_API_SYMBOL_W_Text(Symbol) Symbol##W
#define VELTO_API_SYMBOL_W_Plain(Symbol) Symbol
#define VELTO_API_SYMBOL_A(Symbol, Suffix) VELTO_API_SYMBOL_A_##Suffix(Symbol)
#define VELTO_API_SYMBOL_A_Text(Symbol) Symbol##A
#define VELTO_API_SYMBOL_A_Plain(Symbol) Symbol
#define VELTO_API_STRINGIFY_(x) #x
#define VELTO_API_STRINGIFY(x) VELTO_API_STRINGIFY_(x)

// clang-format off
#define VELTO_API_TABLE(FORWARD, SHARED, CUSTOM, SLOT, LOCAL) \
    /* Identifier attributes */ \
    FORWARD(AttributeName, AttributeName, VeltoAttributeName, Text, Runtime, int, (int handle, String* name), (handle, name)) \
    FORWARD(AttributeType, AttributeType, VeltoAttributeType, Plain, Runtime, int, (int handle, int* type), (handle, type)) \
    FORWARD(AttributeStorage, AttributeStorage, VeltoAttributeStorage, Plain, Runtime, int, (int handle, int* storage), (handle, storage)) \
    FORWARD(AttributeDefaultN, AttributeDefault, VeltoAttributeDefault, Text, Runtime, int, (int handle, Value* value), (handle, value)) \
    SHARED(AttributeDefaultS, AttributeDefault, int, (int handle, Value* value), (handle, value), Output) \
    FORWARD(AttributeDimension, AttributeDimension, VeltoAttributeDimension, Plain, Runtime, int, (int handle, int* full, int* sliced), (handle, full, sliced)) \
    FORWARD(AttributeRootDomain, AttributeRootDomain, VeltoAttributeRootDomain, Plain, Runtime, int, (int handle, int* domain), (handle, domain)) \
    FORWARD(AttributeDeclarationDomain, AttributeDeclarationDomain, VeltoAttributeDeclarationDomain, Plain, Runtime, int, (int handle, int* domain), (handle, domain)) \
    FORWARD(AttributeCallDomain, AttributeCallDomain, VeltoAttributeCallDomain, Plain, Runtime, int, (int handle, int* domain), (handle, domain)) \
    FORWARD(AttributeRestriction, AttributeRestriction, VeltoAttributeRestriction, Plain, Runtime, int, (int handle, int* domainhandle), (handle, domainhandle)) \
    FORWARD(AttributeSlicing, AttributeSlicing, VeltoAttributeSlicing, Plain, Runtime, int, (int handle, int* slicing), (handle, slicing)) \
    FORWARD(AttributePermutation, AttributePermutation, VeltoAttributePermutation, Plain, Runtime, int, (int handle, int* permutation), (handle, permutation)) \
    FORWARD(AttributeFlagsSet, AttributeFlagsSet, VeltoAttributeFlagsSet, Plain, Runtime, int, (int handle, int flags), (handle, flags)) \
    FORWARD(AttributeFlagsGet, AttributeFlagsGet, VeltoAttributeFlagsGet, Plain, Runtime, int, (int handle, int* flags), (handle, flags)) \
    SLOT(AttributeFlags) \
    FORWARD(AttributeElementRange, AttributeElementRange, VeltoAttributeElementRange, Plain, Runtime, int, (int handle, int* sethandle), (handle, sethandle)) \
    FORWARD(AttributeCompoundDimension, AttributeCompoundDimension, VeltoAttributeCompoundDimension, Plain, Runtime, int, (int handle, int* dim), (handle, dim)) \
    FORWARD(AttributeCompoundDomain, AttributeCompoundDomain, VeltoAttributeCompoundDomain, Plain, Runtime, int, (int handle, int* domain), (handle, domain)) \
    FORWARD(AttributeSetUnit, AttributeSetUnit, VeltoAttributeSetUnit, Text, Runtime, int, (int handle, const Char* unit, const Char* convention), (handle, unit, convention)) \
    FORWARD(AttributeGetUnit, AttributeGetUnit, VeltoAttributeGetUnit, Text, Runtime, int, (int handle, String* unitName), (handle, unitName)) \
    FORWARD(AttributeSubsetOf, AttributeSubsetOf, VeltoAttributeSubsetOf, Plain, Runtime, int, (int handle, int* domain), (handle, domain)) \
    /* Identifier handles */ \
    FORWARD(IdentifierHandleCreate, IdentifierHandleCreate, VeltoIdentifierHandleCreate, Text, Runtime, int, (const Char* name, int* domain, int* slicing, int flags, int* handle), (name, domain, slicing, flags, handle)) \
    FORWARD(IdentifierHandleCreatePermuted, IdentifierHandleCreatePermuted, VeltoIdentifierHandleCreatePermuted, Text, Runtime, int, (const Char* name, int* domain, int* slicing, int* permutation, int flags, int* handle), (name, domain, slicing, permutation, flags, handle)) \
    FORWARD(IdentifierHandleDelete, IdentifierHandleDelete, VeltoIdentifierHandleDelete, Plain, Runtime, int, (int handle), (handle)) \
    FORWARD(IdentifierEmpty, IdentifierEmpty, VeltoIdentifierEmpty, Plain, Runtime, int, (int handle), (handle)) \
    FORWARD(IdentifierCleanup, IdentifierCleanup, VeltoIdentifierCleanup, Plain, Runtime, int, (int handle), (handle)) \
    FORWARD(IdentifierUpdate, IdentifierUpdate, VeltoIdentifierUpdate, Plain, Runtime, int, (int handle), (handle)) \
    FORWARD(IdentifierDataVersion, IdentifierDataVersion, VeltoIdentifierDataVersion, Plain, Runtime, int, (int handle, int* version), (handle, version)) \
    FORWARD(IdentifierSetUnit, IdentifierSetUnit, VeltoIdentifierSetUnit, Text, Runtime, int, (int handle, const Char* unitname, const Char* convention), (handle, unitname, convention)) \
    FORWARD(IdentifierGetUnit, IdentifierGetUnit, VeltoIdentifierGetUnit, Text, Runtime, int, (int handle, String* unitname), (handle, unitname)) \
    /* Values */ \
    FORWARD(ValueCard, ValueCard, VeltoValueCard, Plain, Runtime, int, (int handle, int* card), (handle, card)) \
    FORWARD(ValueResetHandle, ValueResetHandle, VeltoValueResetHandle, Plain, Runtime, int, (int handle), (handle)) \
    FORWARD(ValueSearchN, ValueSearch, VeltoValueSearch, Text, Runtime, int, (int handle, int* tuple, Value* value), (handle, tuple, value)) \
    FORWARD(ValueNextN, ValueNext, VeltoValueNext, Text, Runtime, int, (int handle, int* tuple, Value* value), (handle, tuple, value)) \
    FORWARD(ValueNextMultiN, ValueNextMulti, VeltoValueNextMulti, Text, Runtime, int, (int handle, int* n, int* tuple, Value* value), (handle, n, tuple, value)) \
    FORWARD(ValueRetrieveN, ValueRetrieve, VeltoValueRetrieve, Text, Runtime, int, (int handle, int* tuple, Value* value), (handle, tuple, value)) \
    FORWARD(ValueAssignN, ValueAssign, VeltoValueAssign, Text, Runtime, int, (int handle, int* tuple, Value* value), (handle, tuple, value)) \
    FORWARD(ValueAssignMultiN, ValueAssignMulti, VeltoValueAssignMulti, Text, Runtime, int, (int handle, int n, int* tuple, Value* value), (handle, n, tuple, value)) \
    SHARED(ValueSearchS, ValueSearch, int, (int handle, int* tuple, Value* value), (handle, tuple, value), Output) \
    SHARED(ValueNextS, ValueNext, int, (int handle, int* tuple, Value* value), (handle, tuple, value), Output) \
    SHARED(ValueNextMultiS, ValueNextMulti, int, (int handle, int* n, int* tuple, Value* value), (handle, n, tuple, value), Output) \
    SHARED(ValueRetrieveS, ValueRetrieve, int, (int handle, int* tuple, Value* value), (handle, tuple, value), Output) \
    SHARED(ValueAssignS, ValueAssign, int, (int handle, int* tuple, Value* value), (handle, tuple, value), Input) \
    SHARED(ValueAssignMultiS, ValueAssignMulti, int, (int handle, int n, int* tuple, Value* value), (handle, n, tuple, value), Input) \
    FORWARD(ValueDoubleToMapval, ValueDoubleToMapval, VeltoValueDoubleToMapval, Plain, Runtime, int, (double value, int* mapval), (value, mapval)) \
    FORWARD(ValueMapvalToDouble, ValueMapvalToDouble, VeltoValueMapvalToDouble, Plain, Runtime, int, (int mapval, double* value), (mapval, value)) \
    /* Sets, elements and calendars */ \
    FORWARD(SetElementNumber, SetElementNumber, VeltoSetElementNumber, Text, Runtime, int, (int handle, const Char* name, int allowCreate, int* elementNumber, int* isCreated), (handle, name, allowCreate, elementNumber, isCreated)) \
    FORWARD(SetAddElement, SetAddElement, VeltoSetAddElement, Text, Runtime, int, (int handle, const Char* name, int* element), (handle, name, element)) \
    FORWARD(SetAddElementMulti, SetAddElementMulti, VeltoSetAddElementMulti, Plain, Runtime, int, (int handle, int n, int* elementNumbers), (handle, n, elementNumbers)) \
    FORWARD(SetAddElementRecursive, SetAddElementRecursive, VeltoSetAddElementRecursive, Text, Runtime, int, (int handle, const Char* name, int* element), (handle, name, element)) \
    FORWARD(SetAddElementRecursiveMulti, SetAddElementRecursiveMulti, VeltoSetAddElementRecursiveMulti, Plain, Runtime, int, (int handle, int n, int* elementNumbers), (handle, n, elementNumbers)) \
    FORWARD(SetDeleteElement, SetDeleteElement, VeltoSetDeleteElement, Plain, Runtime, int, (int handle, int element), (handle, element)) \
    FORWARD(SetDeleteElementMulti, SetDeleteElementMulti, VeltoSetDeleteElementMulti, Plain, Runtime, int, (int handle, int n, int* elementNumbers), (handle, n, elementNumbers)) \
    FORWARD(SetRenameElement, SetRenameElement, VeltoSetRenameElement, Text, Runtime, int, (int handle, int element, const Char* name), (handle, element, name)) \
    FORWARD(SetElementToOrdinal, SetElementToOrdinal, VeltoSetElementToOrdinal, Plain, Runtime, int, (int handle, int element, int* ordinal), (handle, element, ordinal)) \
    FORWARD(SetElementToName, SetElementToName, VeltoSetElementToName, Text, Runtime, int, (int handle, int element, String* name), (handle, element, name)) \
    FORWARD(SetOrdinalToElement, SetOrdinalToElement, VeltoSetOrdinalToElement, Plain, Runtime, int, (int handle, int ordinal, int* element), (handle, ordinal, element)) \
    FORWARD(SetOrdinalToName, SetOrdinalToName, VeltoSetOrdinalToName, Text, Runtime, int, (int handle, int ordinal, String* name), (handle, ordinal, name)) \
    FORWARD(SetNameToElement, SetNameToElement, VeltoSetNameToElement, Text, Runtime, int, (int handle, const Char* name, int* element), (handle, name, element)) \
    FORWARD(SetNameToOrdinal, SetNameToOrdinal, VeltoSetNameToOrdinal, Text, Runtime, int, (int handle, const Char* name, int* ordinal), (handle, name, ordinal)) \
    FORWARD(SetCompoundToTuple, SetCompoundToTuple, VeltoSetCompoundToTuple, Plain, Runtime, int, (int handle, int compound, int* tuple), (handle, compound, tuple)) \
    FORWARD(SetTupleToCompound, SetTupleToCompound, VeltoSetTupleToCompound, Plain, Runtime, int, (int handle, int* tuple, int* compound), (handle, tuple, compound)) \
    FORWARD(SetAddTupleToCompound, SetAddTupleToCompound, VeltoSetAddTupleToCompound, Plain, Runtime, int, (int handle, int* tuple, int* compound), (handle, tuple, compound)) \
    FORWARD(SetAddTupleToCompoundRecursive, SetAddTupleToCompoundRecursive, VeltoSetAddTupleToCompoundRecursive, Plain, Runtime, int, (int handle, int* tuple, int* compound), (handle, tuple, compound)) \
    FORWARD(SetIsCalendar, SetIsCalendar, VeltoSetIsCalendar, Plain, Runtime, int, (int calendarHandle), (calendarHandle)) \
    FORWARD(SetElementToDate, SetElementToDate, VeltoSetElementToDate, Plain, Runtime, int, (int calendarHandle, int element, int* year, int* month, int* day, int* hour, int* minute, int* second), (calendarHandle, element, year, month, day, hour, minute, second)) \
    FORWARD(SetDateToElement, SetDateToElement, VeltoSetDateToElement, Plain, Runtime, int, (int calendarHandle, int year, int month, int day, int hour, int minute, int second, int* element), (calendarHandle, year, month, day, hour, minute, second, element)) \
    /* Procedures */ \
    FORWARD(ProcedureHandleCreate, ProcedureHandleCreate, VeltoProcedureHandleCreate, Text, Runtime, int, (const Char* procedure, int* handle, int* nargs, int* argtype), (procedure, handle, nargs, argtype)) \
    FORWARD(ProcedureHandleDelete, ProcedureHandleDelete, VeltoProcedureHandleDelete, Plain, Runtime, int, (int handle), (handle)) \
    FORWARD(ProcedureArgumentHandleCreate, ProcedureArgumentHandleCreate, VeltoProcedureArgumentHandleCreate, Plain, Runtime, int, (int prochandle, int argnumber, int* arghandle), (prochandle, argnumber, arghandle)) \
    CUSTOM(ProcedureRun, ProcedureRun, VeltoProcedureRun, Text, Runtime, int, (int handle, int* argtype, Value* arglist, int* result), (int handle, int numArgs, int* argtype, Value* arglist, int* result)) \
    CUSTOM(ProcedureAsyncRunCreate, ProcedureAsyncRunCreate, VeltoProcedureAsyncRunCreate, Text, Runtime, int, (int handle, int* argtype, Value* arglist, int* request), (int handle, int numArgs, int* argtype, Value* arglist, int* request)) \
    FORWARD(ProcedureAsyncRunDelete, ProcedureAsyncRunDelete, VeltoProcedureAsyncRunDelete, Plain, Runtime, int, (int request), (request)) \
    FORWARD(ProcedureAsyncRunStatus, ProcedureAsyncRunStatus, VeltoProcedureAsyncRunStatus, Plain, Runtime, int, (int request, int* status, int* result), (request, status, result)) \
    /* API status and last error */ \
    FORWARD(APIPassMessage, APIPassMessage, VeltoAPIPassMessage, Text, Runtime, int, (int severity, const Char* message), (severity, message)) \
    FORWARD(APIStatus, APIStatus, VeltoAPIStatus, Plain, Runtime, int, (int* status), (status)) \
    CUSTOM(APILastError, APILastError, VeltoAPILastError, Text, Runtime, int, (int* code, Char* message), (int* code, Char* message, int messageSize)) \
    /* Projects */ \
    FORWARD(ProjectOpen, ProjectOpen, VeltoProjectOpen, Text, Runtime, int, (const Char* commandline, int* handle), (commandline, handle)) \
    FORWARD(ServerProjectOpen, ServerProjectOpen, VeltoServerProjectOpen, Text, Runtime, int, (const Char* commandline, int* handle), (commandline, handle)) \
    FORWARD(ProjectClose, ProjectClose, VeltoProjectClose, Plain, Runtime, int, (int handle, int interactive), (handle, interactive)) \
    FORWARD(ProjectSwitch, ProjectSwitch, VeltoProjectSwitch, Text, Runtime, int, (const Char* prjName, int interactive), (prjName, interactive)) \
    FORWARD(ProjectWindow, ProjectWindow, VeltoProjectWindow, Plain, Runtime, int, (void* window), (window)) \
    FORWARD(ProjectInterface, ProjectInterface, VeltoProjectInterface, Plain, Runtime, int, (void** ifc), (ifc)) \
    /* Control of the runtime */ \
    FORWARD(ControlGet, ControlGet, VeltoControlGet, Plain, Runtime, int, (int timeout), (timeout)) \
    FORWARD(ControlRelease, ControlRelease, VeltoControlRelease, Plain, Runtime, int, (), ()) \
    FORWARD(get_control, get_control, veltoapi_get_control, Plain, Runtime, int, (int timeout), (timeout)) \
    FORWARD(release_control, release_control, velto_release_control, Plain, Runtime, int, (), ()) \
    FORWARD(has_control, has_control, velto_has_control, Plain, Runtime, bool, (), ()) \
    /* Interrupts and threads */ \
    FORWARD(InterruptCallbackInstall, InterruptCallbackInstall, VeltoInterruptCallbackInstall, Plain, Runtime, int, (VeltoInterruptCallback cbFcn), (cbFcn)) \
    FORWARD(InterruptPending, InterruptPending, VeltoInterruptPending, Plain, Runtime, int, (), ()) \
    FORWARD(ThreadAttach, ThreadAttach, VeltoThreadAttach, Plain, Runtime, int, (), ()) \
    FORWARD(ThreadDetach, ThreadDetach, VeltoThreadDetach, Plain, Runtime, int, (), ()) \
    /* Error queue */ \
    FORWARD(ErrorStatus, ErrorStatus, VeltoErrorStatus, Plain, Runtime, int, (), ()) \
    FORWARD(ErrorCount, ErrorCount, VeltoErrorCount, Plain, Runtime, int, (), ()) \
    FORWARD(ErrorMessage, ErrorMessage, VeltoErrorMessage, Text, Runtime, const Char*, (int errNo), (errNo)) \
    FORWARD(ErrorSeverity, ErrorSeverity, VeltoErrorSeverity, Plain, Runtime, int, (int errNo), (errNo)) \
    FORWARD(ErrorCode, ErrorCode, VeltoErrorCode, Text, Runtime, const Char*, (int errNo), (errNo)) \
    FORWARD(ErrorCategory, ErrorCategory, VeltoErrorCategory, Text, Runtime, const Char*, (int errNo), (errNo)) \
    FORWARD(ErrorNumberOfLocations, ErrorNumberOfLocations, VeltoErrorNumberOfLocations, Plain, Runtime, int, (int errNo), (errNo)) \
    FORWARD(ErrorFilename, ErrorFilename, VeltoErrorFilename, Text, Runtime, const Char*, (int errNo), (errNo)) \
    FORWARD(ErrorNode, ErrorNode, VeltoErrorNode, Text, Runtime, const Char*, (int errNo, int pos), (errNo, pos)) \
    FORWARD(ErrorAttributeName, ErrorAttributeName, VeltoErrorAttributeName, Text, Runtime, const Char*, (int errNo, int pos), (errNo, pos)) \
    FORWARD(ErrorLine, ErrorLine, VeltoErrorLine, Plain, Runtime, int, (int errNo, int pos), (errNo, pos)) \
    FORWARD(ErrorColumn, ErrorColumn, VeltoErrorColumn, Plain, Runtime, int, (int errNo), (errNo)) \
    FORWARD(ErrorDelete, ErrorDelete, VeltoErrorDelete, Plain, Runtime, int, (int errNo), (errNo)) \
    FORWARD(ErrorClear, ErrorClear, VeltoErrorClear, Plain, Runtime, int, (), ()) \
    FORWARD(ErrorRaise, ErrorRaise, VeltoErrorRaise, Text, Runtime, int, (int severity, const Char* message, const Char* code), (severity, message, code)) \
    /* Character model and conversion */ \
    LOCAL(VeltoIsUnicode, bool, ()) \
    LOCAL(ConvertToVelto, wchar_t*, (wchar_t* outBuf, size_t outBufSize, const Char* inBuf)) \
    LOCAL(ConvertToVelto, char*, (char* outBuf, size_t outBufSize, const Char* inBuf)) \
    LOCAL(ConvertFromVelto, Char*, (Char* outBuf, size_t outBufSize, const wchar_t* inBuf)) \
    LOCAL(ConvertFromVelto, Char*, (Char* outBuf, size_t outBufSize, const char* inBuf)) \
    /* Runtime services */ \
    FORWARD(AddVirtualDataManagerFileSystem, AddVirtualDataManagerFileSystem, AddVirtualDataFileSystem, Plain, Runtime, bool, (void* ptr, bool deleteOnExit), (ptr, deleteOnExit)) \
    FORWARD(RemoveVirtualDataManagerFileSystem, RemoveVirtualDataManagerFileSystem, RemoveVirtualDataFileSystem, Plain, Runtime, bool, (void* ptr), (ptr)) \
    FORWARD(NewCasesUse64Bit, NewCasesUse64Bit, NewCasesUse64Bit, Plain, Runtime, bool, (), ()) \
    FORWARD(VeltoGetEventBus, VeltoGetEventBus, VeltoGetEventBus, Plain, Runtime, EventBus*, (), ()) \
    FORWARD(VeltoGetDLLEventBus, VeltoGetDLLEventBus, DLLGetEventBus, Plain, EventBus, DLLEventBus*, (), ()) \
    FORWARD(VeltoVersion, VeltoVersion, VeltoGetVersionNumber, Plain, Runtime, void, (int* major, int* minor, int* patch, int* revision), (major, minor, patch, revision)) \
    /* Model editor */ \
    FORWARD(MeRootCount, MeRootCount, VeltoMeRootCount, Plain, Runtime, int, (int* count), (count)) \
    FORWARD(MeOpenRoot, MeOpenRoot, VeltoMeOpenRoot, Plain, Runtime, int, (int pos, int* MEH), (pos, MEH)) \
    FORWARD(MeCreateRuntimeLibrary, MeCreateRuntimeLibrary, VeltoMeCreateRuntimeLibrary, Text, Runtime, int, (const Char* name, const Char* prefix, int* MEH), (name, prefix, MEH)) \
    FORWARD(MeOpenNode, MeOpenNode, VeltoMeOpenNode, Text, Runtime, int, (const Char* name, int nMEH, int* MEH), (name, nMEH, MEH)) \
    FORWARD(MeNodeExists, MeNodeExists, VeltoMeNodeExists, Text, Runtime, int, (const Char* name, int nMEH, int* exists), (name, nMEH, exists)) \
    FORWARD(MeCreateNode, MeCreateNode, VeltoMeCreateNode, Text, Runtime, int, (const Char* name, int idtype, int pMEH, int pos, int* MEH), (name, idtype, pMEH, pos, MEH)) \
    FORWARD(MeCloseNode, MeCloseNode, VeltoMeCloseNode, Plain, Runtime, int, (int MEH), (MEH)) \
    FORWARD(MeDestroyNode, MeDestroyNode, VeltoMeDestroyNode, Plain, Runtime, int, (int MEH), (MEH)) \
    FORWARD(MeName, MeName, VeltoMeName, Text, Runtime, int, (int MEH, String* name), (MEH, name)) \
    FORWARD(MeRelativeName, MeRelativeName, VeltoMeRelativeName, Text, Runtime, int, (int MEH, int rMEH, String* rName), (MEH, rMEH, rName)) \
    FORWARD(MeType, MeType, VeltoMeType, Plain, Runtime, int, (int MEH, int* meType), (MEH, meType)) \
    FORWARD(MeTypeFromVeltoType, MeTypeFromVeltoType, VeltoMeTypeFromVeltoType, Plain, Runtime, int, (short veltoType), (veltoType)) \
    FORWARD(MeTypeFromName, MeTypeFromName, VeltoMeTypeFromName, Plain, Runtime, int, (const wchar_t* name), (name)) \
    FORWARD(MeAttrFromVeltoAttr, MeAttrFromVeltoAttr, VeltoMeAttrFromVeltoAttr, Plain, Runtime, int, (int veltoAttr), (veltoAttr)) \
    FORWARD(MeAttrFromName, MeAttrFromName, VeltoMeAttrFromName, Plain, Runtime, int, (const wchar_t* name), (name)) \
    FORWARD(MeTypeName, MeTypeName, VeltoMeTypeName, Text, Runtime, int, (int typeNo, String* tName), (typeNo, tName)) \
    FORWARD(MeAllowedChildTypes, MeAllowedChildTypes, VeltoMeAllowedChildTypes, Plain, Runtime, int, (int MEH, int* typeBuf, int typeBufsize, int* maxTypes), (MEH, typeBuf, typeBufsize, maxTypes)) \
    FORWARD(MeGetAttribute, MeGetAttribute, VeltoMeGetAttribute, Text, Runtime, int, (int MEH, int attr, String* text), (MEH, attr, text)) \
    FORWARD(MeSetAttribute, MeSetAttribute, VeltoMeSetAttribute, Text, Runtime, int, (int MEH, int attr, const Char* txt), (MEH, attr, txt)) \
    FORWARD(MeAttributes, MeAttributes, VeltoMeAttributes, Plain, Runtime, int, (int MEH, int* attrsBuf, int attrBufSize, int* maxNoAttrs), (MEH, attrsBuf, attrBufSize, maxNoAttrs)) \
    FORWARD(MeAttributeName, MeAttributeName, VeltoMeAttributeName, Text, Runtime, int, (int attr, String* name), (attr, name)) \
    FORWARD(MeNodeRename, MeNodeRename, VeltoMeNodeRename, Text, Runtime, int, (int MEH, const Char* newName), (MEH, newName)) \
    FORWARD(MeNodeMove, MeNodeMove, VeltoMeNodeMoves, Plain, Runtime, int, (int MEH, int pMEH, int pos), (MEH, pMEH, pos)) \
    FORWARD(MeNodeChangeType, MeNodeChangeType, VeltoMeNodeChangeType, Plain, Runtime, int, (int MEH, int newType), (MEH, newType)) \
    FORWARD(MeNodeAllowedTypes, MeNodeAllowedTypes, VeltoMeNodeAllowedTypes, Plain, Runtime, int, (int MEH, int* typeBuf, int typeBufsize, int* maxNoTypes), (MEH, typeBuf, typeBufsize, maxNoTypes)) \
    FORWARD(MeParent, MeParent, VeltoMeParent, Plain, Runtime, int, (int MEH, int* pMEH), (MEH, pMEH)) \
    FORWARD(MeFirst, MeFirst, VeltoMeFirst, Plain, Runtime, int, (int MEH, int* fMEH), (MEH, fMEH)) \
    FORWARD(MeNext, MeNext, VeltoMeNext, Plain, Runtime, int, (int MEH, int* nMEH), (MEH, nMEH)) \
    FORWARD(MeImportNode, MeImportNode, VeltoMeImportNode, Text, Runtime, int, (int MEH, const Char* fn, const Char* pwd), (MEH, fn, pwd)) \
    FORWARD(MeExportNode, MeExportNode, VeltoMeExportNode, Text, Runtime, int, (int MEH, const Char* fn, const Char* pwd), (MEH, fn, pwd)) \
    FORWARD(MeCompile, MeCompile, VeltoMeCompile, Plain, Runtime, int, (int MEH), (MEH)) \
    FORWARD(MeCompileIgnoreWarnings, MeCompileIgnoreWarnings, VeltoMeCompileIgnoreWarnings, Plain, Runtime, int, (int MEH, int ignoreWarnings), (MEH, ignoreWarnings)) \
    FORWARD(MeIsRunnable, MeIsRunnable, VeltoMeIsRunnable, Plain, Runtime, int, (int MEH, int* r), (MEH, r)) \
    FORWARD(MeIsReadOnly, MeIsReadOnly, VeltoMeIsReadOnly, Plain, Runtime, int, (int MEH, int* r), (MEH, r)) \
    FORWARD(MeSetAnnotation, MeSetAnnotation, VeltoMeSetAnnotation, Text, Runtime, int, (int MEH, const Char* key, const Char* txt), (MEH, key, txt)) \
    /* Miscellaneous */ \
    FORWARD(ExecutionInterrupt, ExecutionInterrupt, VeltoExecutionInterrupt, Plain, Runtime, int, (), ()) \
    FORWARD(AttributeSetCalendarConvention, AttributeSetCalendarConvention, VeltoAttributeSetCalendarConvention, Text, Runtime, int, (int handle, Char* convention), (handle, convention)) \
    FORWARD(LoggerInitWriteToConsole, LoggerInitWriteToConsole, VeltoLoggerInitWriteToConsole, Plain, Runtime, void, (), ()) \
    FORWARD(LoggerInitFromConfigfile, LoggerInitFromConfigfile, VeltLoggerInitFromConfigfile, Text, Runtime, void, (const Char* logger_config_filename), (logger_config_filename)) \
    FORWARD(InstallDataChangeListener, InstallDataChangeListener, _Z32velto_install_DataChangeListenerP23VeltoDataChangeListener, Plain, Runtime, void, (VeltoDataChangeListener* listener), (listener)) \
    FORWARD(UninstallDataChangeListener, UninstallDataChangeListener, _Z34velto_uninstall_DataChangeListenerP23VeltoDataChangeListener, Plain, Runtime, void, (VeltoDataChangeListener* listener), (listener))
// clang-format on

// The last two symbols are the linker names of the C++ functions
// velto_install_DataChangeListener(VeltoDataChangeListener*) and
// velto_uninstall_DataChangeListener(VeltoDataChangeListener*); a runtime may
// define them either as those C++ functions or as extern "C" functions under
// the linker names.

namespace veltoifc_2_21 {

// Index of the entry-point cache: one slot per runtime entry point.
enum ALL_VELTO_API_FUNCTIONS : int {
#define VELTO_API_SLOT_ENUM(Operation, Fcn, ...) FCN_##Fcn,
#define VELTO_API_SLOT_ONLY_ENUM(Fcn) FCN_##Fcn,
    VELTO_API_TABLE(VELTO_API_SLOT_ENUM, VELTO_API_IGNORE, VELTO_API_SLOT_ENUM,
                    VELTO_API_SLOT_ONLY_ENUM, VELTO_API_IGNORE)
#undef VELTO_API_SLOT_ENUM
#undef VELTO_API_SLOT_ONLY_ENUM
        FCN_MAX
};

static_assert(FCN_MAX == 147);
static_assert(FCN_AttributeName == 0 && FCN_AttributeFlagsSet == 11 &&
              FCN_AttributeFlagsGet == 12 && FCN_AttributeFlags == 13 &&
              FCN_IdentifierHandleCreate == 20 && FCN_ValueCard == 29 &&
              FCN_SetElementNumber == 39 && FCN_ProcedureHandleCreate == 60 &&
              FCN_APIPassMessage == 67 && FCN_ProjectOpen == 70 && FCN_ControlGet == 76 &&
              FCN_get_control == 78 && FCN_ErrorStatus == 85 &&
              FCN_AddVirtualDataManagerFileSystem == 100 && FCN_VeltoVersion == 105 &&
              FCN_MeRootCount == 106 && FCN_MeNodeRename == 127 && FCN_ExecutionInterrupt == 141 &&
              FCN_AttributeSetCalendarConvention == 142 && FCN_LoggerInitFromConfigfile == 144 &&
              FCN_UninstallDataChangeListener == 146);

// Which entry points carry text, and so take the runtime's text suffix.
enum class EntrySuffix { Plain, Text };
// Which library exports an entry point.
enum class EntryLibrary { Runtime, EventBus };

// What the cache needs to know about one slot to look its entry point up.
struct EntryPointInfo {
    const char* symbol;  // exported name without suffix; null: never looked up
    EntrySuffix suffix;
    EntryLibrary library;
};

// Entry-point descriptions indexed by ALL_VELTO_API_FUNCTIONS.
inline constexpr EntryPointInfo kEntryPoints[FCN_MAX] = {
#define VELTO_API_SLOT_INFO(Operation, Fcn, Symbol, Suffix, Library, ...) \
    {#Symbol, EntrySuffix::Suffix, EntryLibrary::Library},
#define VELTO_API_SLOT_ONLY_INFO(Fcn) {nullptr, EntrySuffix::Plain, EntryLibrary::Runtime},
    VELTO_API_TABLE(VELTO_API_SLOT_INFO, VELTO_API_IGNORE, VELTO_API_SLOT_INFO,
                    VELTO_API_SLOT_ONLY_INFO, VELTO_API_IGNORE)
#undef VELTO_API_SLOT_INFO
#undef VELTO_API_SLOT_ONLY_INFO
};

namespace detail {
constexpr int CountTextEntryPoints() {
    int count = 0;
    for (const auto& entry : kEntryPoints) count += entry.suffix == EntrySuffix::Text ? 1 : 0;
    return count;
}
}  // namespace detail
static_assert(detail::CountTextEntryPoints() == 53);

}  // namespace veltoifc_2_21
