// The one road from this system to the runtime. A gateway owns the runtime interface of one
// connection and knows whether the connection is open. Nothing else holds the interface: every
// runtime call goes through one of the gateway's named calls, generated from the one table of
// entry points, which raise "The VeltoAPI connection is closed" once it is closed, even
// part-way through another call, and turn a refusal into the one typed error. It reads texts
// whole and registers every handle it hands out, so that each is deleted once, counted in one
// place, and none outlives the connection.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <veltoifc/iVelto.h>

#include "velto_gateway/Error.h"
#include "velto_gateway/Journal.h"
#include "velto_gateway/Text.h"

namespace velto_gateway {

using Interface = veltoifc_2_21::iVeltoT<wchar_t>;
using VeltoString = veltoifc_2_21::VeltoStringType<wchar_t>;
using VeltoValue = veltoifc_2_21::VeltoValueType<wchar_t>;

inline constexpr const char* closed_message = "The VeltoAPI connection is closed";

// The runtime's last error: true with its code and text, false when the question itself is
// refused (code and message then say why, as far as a second question finds out).
bool query_last_error(Interface& runtime, int& code, std::wstring& message);

// Reads a whole text through fill (a runtime call filling a String record, returning its
// status) into text: while the runtime reports a longer text than the buffer held, the buffer
// grows to the reported length and the call is made again, so no text ever comes back cut.
// Returns 1 when read, 0 when the call was refused (text unchanged), -1 when the text kept
// growing between calls.
template <typename Fill>
int read_whole_text(std::wstring& text, int capacity, Fill&& fill) {
    std::wstring buffer;
    // A text can grow between two calls only through another caller: give up after a few.
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.assign(static_cast<std::size_t>(capacity > 1 ? capacity : 1), L'\0');
        VeltoString record{static_cast<int>(buffer.size()), buffer.data()};
        if (fill(record) != 1) {
            return 0;
        }
        if (record.Length <= static_cast<int>(buffer.size())) {
            text = reported_text(buffer, record.Length);
            return 1;
        }
        capacity = record.Length;
    }
    return -1;
}

enum class HandleKind { Data, Procedure };

// What the connection knows of a set's elements, valid while the set's data version is the one
// noted: UTF-8 names by element number as last read (empty: not read), and the members names
// given from outside were found to name (by the name as given).
struct SetNames {
    int version = 0;
    std::vector<std::string> names;
    std::unordered_map<std::string, int, string_hash, std::equal_to<>> numbers;
};

class Gateway {
public:
    Gateway() = default;
    // Deletes every handle still registered; never raises (a failure goes to standard error).
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Takes the interface: the connection is open from here.
    void open(std::shared_ptr<Interface> runtime);
    bool is_open() const noexcept { return m_runtime != nullptr; }
    // Deletes every registered handle (a failure goes to standard error) and lets go of the
    // runtime; later calls raise Error(Closed). Idempotent.
    void close() noexcept;
    // Forgets the journal and deletes every registered handle, reporting on standard error
    // what the runtime refused to delete; the connection stays open.
    void release_all() noexcept;

    // Returns when status is the runtime's success (1); otherwise raises its last error.
    void check(int status) {
        if (status != 1) {
            throw last_error();
        }
    }
    // The runtime's last error, as the error that reports it.
    Error last_error();
    // The runtime's last error: true with its code and text, false when the question itself
    // is refused (code and message then say why, as far as a second question finds out).
    bool query_last_error(int& code, std::wstring& message) {
        return velto_gateway::query_last_error(runtime(), code, message);
    }

    // ---- The runtime's entry points ----

    // Four calls for each entry point X of the interface, made from the one table of entry
    // points, so that no caller compares a status by hand:
    //   checked_X(args...)  calls X; a refusal raises the runtime's last error;
    //   try_X(args...)      calls X and returns its status, for a caller to whom a refusal is
    //                       an answer, not an error ("is this name an element?");
    //   number_X(args...)   for an X whose last parameter receives an int: that int;
    //   text_X(args...)     for an X whose last parameter receives a text: the whole text.
    // Each raises Error(Closed) once the connection is closed.
#define VELTO_GATEWAY_ENTRY(Operation, ...)                                                        \
    template <typename... Given>                                                                   \
    auto try_##Operation(Given&&... given) {                                                       \
        return runtime().Operation(std::forward<Given>(given)...);                                 \
    }                                                                                              \
    template <typename... Given>                                                                   \
    void checked_##Operation(Given&&... given) {                                                   \
        check(try_##Operation(std::forward<Given>(given)...));                                     \
    }                                                                                              \
    template <typename... Given>                                                                   \
    int number_##Operation(Given... given) {                                                       \
        int result = 0;                                                                            \
        checked_##Operation(given..., &result);                                                    \
        return result;                                                                             \
    }                                                                                              \
    template <typename... Given>                                                                   \
    std::wstring text_##Operation(Given... given) {                                                \
        return read_text([&](VeltoString& record) { return try_##Operation(given..., &record); }); \
    }
    VELTO_API_TABLE(VELTO_GATEWAY_ENTRY, VELTO_GATEWAY_ENTRY, VELTO_GATEWAY_ENTRY, VELTO_API_IGNORE,
                    VELTO_API_IGNORE)
#undef VELTO_GATEWAY_ENTRY

    // Whether the set behind set_handle is a calendar. The runtime answers 0 both for "no" and
    // for a refusal, and keeps its last error through later successes: a refusal is the last
    // error changing during the call (one repeating the last error word for word cannot be
    // told from a no). A refusal raises.
    bool is_calendar(int set_handle);

    // The whole text fill (see read_whole_text) gives; a refusal raises.
    template <typename Fill>
    std::wstring read_text(Fill&& fill, int first_capacity = 512) {
        std::wstring text;
        const int status = read_whole_text(text, first_capacity, fill);
        if (status == 0) {
            throw last_error();
        }
        if (status < 0) {
            throw Error(ErrorKind::Runtime, "A text of the runtime kept growing while it was read");
        }
        return text;
    }

    // ---- Calls ----

    // Runs body as one call of the connection, named name ("get_values"): refused when the
    // connection is closed, or while another of its calls is in progress (Python code that a
    // call runs, or another thread, calling in again); what body records in the journal is put
    // back when it raises.
    template <typename Body>
    auto call(const char* name, Body&& body) -> decltype(body()) {
        enter(name);
        const struct Leave {
            Gateway& gateway;
            ~Leave() { gateway.m_call = nullptr; }
        } leave{*this};
        return m_journal.call(std::forward<Body>(body));
    }
    // What the engines ask between two batches of a long read or write: true when the user
    // asked to stop. The gateway knows no Python; the module installs a check that does.
    using InterruptCheck = bool (*)();
    static void set_interrupt_check(InterruptCheck check) noexcept {
        s_interrupt_check = check;
    }
    // Raises Error(Interrupted) when the installed check reports a stop; the call's journal then
    // puts back what the call changed, as for any failure.
    static void check_interrupt() {
        if (s_interrupt_check != nullptr && s_interrupt_check()) {
            throw Error(ErrorKind::Interrupted, "The call was interrupted");
        }
    }

    // The name of the call in progress; null between calls.
    const char* call_in_progress() const noexcept {
        return m_call;
    }
    Journal& journal() noexcept {
        return m_journal;
    }

    // What is known of the named set's elements, kept between calls and started afresh when the
    // set's data version is no longer version: a set that did not change is asked no name or
    // number twice. Used through the element service (velto_engines/Elements.h).
    std::shared_ptr<SetNames> set_names(const std::wstring& set, int version);

    // ---- Handles ----

    // Registers a handle the runtime made (0, no handle, stays unregistered); returns it.
    int adopt(int handle, HandleKind kind = HandleKind::Data);
    // A new data handle on the named identifier, registered; a refusal raises.
    int create_data_handle(const std::wstring& name, int flags);
    // Deletes a registered handle now; a refusal raises and leaves it registered, to be tried
    // again when the connection closes.
    void release(int handle);
    // As release, with a failure written to standard error (for paths where an earlier failure
    // is the one to report, and for destructors).
    void release_quietly(int handle) noexcept;
    // Handles of a kind that are registered now.
    int handle_count(HandleKind kind) const noexcept;

private:
    // The interface of the open connection; raises Error(Closed) once it is closed.
    Interface& runtime() {
        if (!m_runtime) {
            throw Error(ErrorKind::Closed, closed_message);
        }
        return *m_runtime;
    }
    void enter(const char* name);

    static inline InterruptCheck s_interrupt_check = nullptr;

    std::shared_ptr<Interface> m_runtime;
    const char* m_call = nullptr;
    Journal m_journal;
    std::unordered_map<int, HandleKind> m_handles;
    std::unordered_map<std::wstring, std::shared_ptr<SetNames>> m_set_names;
};

// A registered handle deleted when it goes out of scope, unless it was released or kept.
class ScopedHandle {
public:
    ScopedHandle() = default;
    // Owns handle (registered here; 0 for none).
    ScopedHandle(Gateway& gateway, int handle, HandleKind kind = HandleKind::Data)
        : m_gateway(&gateway), m_handle(gateway.adopt(handle, kind)) {}
    // A new data handle on the named identifier.
    static ScopedHandle create(Gateway& gateway, const std::wstring& name, int flags) {
        ScopedHandle owned;
        owned.m_gateway = &gateway;
        owned.m_handle = gateway.create_data_handle(name, flags);
        return owned;
    }
    ScopedHandle(ScopedHandle&& other) noexcept
        : m_gateway(other.m_gateway), m_handle(std::exchange(other.m_handle, 0)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_gateway = other.m_gateway;
            m_handle = std::exchange(other.m_handle, 0);
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }

    int get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != 0; }
    // Deletes the handle now; a refusal raises.
    void release() {
        if (m_handle != 0) {
            m_gateway->release(std::exchange(m_handle, 0));
        }
    }
    // Lets the handle stay registered beyond this scope (deleted when the connection closes
    // or by an explicit release); returns it.
    int keep() noexcept { return std::exchange(m_handle, 0); }

private:
    void reset() noexcept {
        if (m_handle != 0) {
            m_gateway->release_quietly(std::exchange(m_handle, 0));
        }
    }

    Gateway* m_gateway = nullptr;
    int m_handle = 0;
};

}  // namespace velto_gateway
