// The undo journal of a connection: how to put back each change a writing call makes, recorded
// before the change. A call the runtime (or a check) refuses part-way puts back what it
// recorded, newest first, and raises its refusal; when putting back fails too, it raises
// Error(PutBackFailed) naming what may now be incomplete, with the refusal as its cause. A
// scope can span several calls (begin, then commit or roll back), so that a change of many
// identifiers is all or nothing.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "velto_gateway/Error.h"

namespace velto_gateway {

class Journal {
public:
    // Puts one change back; raises when it cannot.
    using PutBack = std::function<void()>;

    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Records how to put back a change of subject (an identifier or set, as the error names
    // it), before the change is made.
    void record(std::string subject, PutBack put_back) {
        m_entries.push_back({std::move(subject), std::move(put_back)});
    }

    // Runs one call: what it records is put back when it raises, and forgotten when it
    // succeeds outside a scope (kept for the scope inside one).
    template <typename Body>
    auto call(Body&& body) -> decltype(body()) {
        const std::size_t mark = m_entries.size();
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                settle(mark);
            } else {
                decltype(auto) result = body();
                settle(mark);
                return static_cast<decltype(body())>(result);
            }
        } catch (...) {
            fail(mark);
        }
    }

    bool in_scope() const noexcept { return m_scope; }
    // Opens a scope over the calls that follow; raises when one is open.
    void begin();
    // Closes the scope, keeping every change.
    void commit();
    // Puts back everything recorded since begin, newest first, and closes the scope; raises
    // Error(PutBackFailed) when something could not be put back.
    void rollback();
    // Forgets everything and closes any scope (the connection closes).
    void clear() noexcept;

private:
    struct Entry {
        std::string subject;
        PutBack put_back;
    };

    void settle(std::size_t mark) noexcept;
    [[noreturn]] void fail(std::size_t mark);
    // Puts back and drops the entries above mark, newest first, going on past a failure;
    // returns the subjects that could not be put back, each once.
    std::vector<std::string> put_back_to(std::size_t mark) noexcept;

    std::vector<Entry> m_entries;
    bool m_scope = false;
};

// The error of a put-back that failed after cause: it names each subject whose data may now be
// incomplete and carries the cause's code (0 when the cause is no runtime refusal).
Error put_back_error(const std::vector<std::string>& subjects, std::exception_ptr cause);

}  // namespace velto_gateway
