#include "velto_gateway/Gateway.h"

#include <algorithm>
#include <cwchar>
#include <iostream>
#include <vector>

namespace velto_gateway {

bool query_last_error(Interface& runtime, int& code, std::wstring& message) {
    // One buffer a thread of the runtime's full error size (-1 tells the interface so, which
    // lets it write there rather than through a zeroed buffer of its own), all zero between
    // questions: each question clears only what its answer wrote. The question is asked often
    // (a calendar test asks it twice a set, on every read), and 16 KiB zeroed each time cost
    // more than the rest of a small read.
    thread_local std::vector<wchar_t> buffer(veltoifc_2_21::ErrorBufSize, L'\0');
    const auto ask = [&] {
        code = 0;
        const bool answered = runtime.APILastError(&code, buffer.data(), -1) == 1;
        buffer.back() = L'\0';
        const std::size_t length = std::wcslen(buffer.data());
        if (answered) {
            message.assign(buffer.data(), length);
        }
        std::fill_n(buffer.begin(), length, L'\0');
        return answered;
    };
    if (ask()) {
        return true;
    }
    // The refusal of the question is the runtime's last error by now.
    if (!ask()) {
        code = 0;
        message = L"Could not get error message";
    }
    return false;
}

Gateway::~Gateway() {
    close();
}

void Gateway::open(std::shared_ptr<Interface> runtime) {
    m_runtime = std::move(runtime);
}

void Gateway::enter(const char* name) {
    if (m_call != nullptr) {
        throw Error(ErrorKind::NestedCall,
                    std::string("VeltoAPI.") + name + " was called while VeltoAPI." + m_call +
                        " is in progress on the same connection: a call cannot start from "
                        "Python code that another call runs (a conversion, a callback, a "
                        "finalizer) or from another thread during it");
    }
    if (!m_runtime) {
        throw Error(ErrorKind::Closed, closed_message);
    }
    m_call = name;
}

void Gateway::close() noexcept {
    release_all();
    m_runtime.reset();
    m_set_names.clear();
}

std::shared_ptr<SetNames> Gateway::set_names(const std::wstring& set, int version) {
    std::shared_ptr<SetNames>& kept = m_set_names[set];
    if (!kept || kept->version != version) {
        // A new object: a reader still holding the old one keeps what it read.
        kept = std::make_shared<SetNames>();
        kept->version = version;
    }
    return kept;
}

void Gateway::release_all() noexcept {
    if (!m_runtime) {
        return;
    }
    // What the journal keeps holds handles of its own: gone before the handles are deleted.
    m_journal.clear();
    // Copied first: a release takes its handle out of the registry.
    std::vector<int> handles;
    handles.reserve(m_handles.size());
    for (const auto& [handle, kind] : m_handles) {
        handles.push_back(handle);
    }
    for (const int handle : handles) {
        release_quietly(handle);
    }
    // What the runtime refused to delete stays with it.
    const int data = handle_count(HandleKind::Data);
    const int procedures = handle_count(HandleKind::Procedure);
    if (data != 0) {
        std::cerr << "Warning: " << data << " data handles were not deleted\n";
    }
    if (procedures != 0) {
        std::cerr << "Warning: " << procedures << " procedure handles were not deleted\n";
    }
    m_handles.clear();
}

Error Gateway::last_error() {
    int code = 0;
    std::wstring message;
    if (!query_last_error(runtime(), code, message)) {
        // No code and no text to give: the bare text of the connection's form.
        return Error(ErrorKind::Runtime, "Could not get error message");
    }
    // A character without a UTF-8 form is dropped: the rest of the message is kept.
    return Error(code, printable_utf8(message, ""));
}

int Gateway::adopt(int handle, HandleKind kind) {
    if (handle != 0) {
        m_handles.emplace(handle, kind);
    }
    return handle;
}

int Gateway::create_data_handle(const std::wstring& name, int flags) {
    int handle = 0;
    const int status =
        runtime().IdentifierHandleCreate(name.c_str(), nullptr, nullptr, flags, &handle);
    check(status);
    return adopt(handle);
}

void Gateway::release(int handle) {
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) {
        return;  // never registered, or deleted when the connection closed
    }
    Interface& velto = runtime();
    check(found->second == HandleKind::Data ? velto.IdentifierHandleDelete(handle)
                                            : velto.ProcedureHandleDelete(handle));
    m_handles.erase(found);
}

void Gateway::release_quietly(int handle) noexcept {
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) {
        return;
    }
    const char* what = found->second == HandleKind::Data ? "Error deleting handle: "
                                                         : "Error deleting procedure handle: ";
    try {
        release(handle);
    } catch (const std::exception& error) {
        std::cerr << what << error.what() << "\n";
    } catch (...) {
        std::cerr << what << handle << "\n";
    }
}

int Gateway::handle_count(HandleKind kind) const noexcept {
    int count = 0;
    for (const auto& [handle, registered] : m_handles) {
        count += registered == kind ? 1 : 0;
    }
    return count;
}

}  // namespace velto_gateway
