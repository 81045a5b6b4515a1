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
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velto_gateway/Error.h"

namespace velto_gateway {

// What a journal record puts back, named one way in a put-back error: an identifier or set by
// its name (its values, a set's members), or an attribute of a model-editor node.
class Subject {
public:
    // The data of the identifier or set named (for a set reached through an index, its range).
    static Subject data_of(std::wstring_view identifier);
    // A node's attribute: "attribute 3 of node 12".
    static Subject attribute_of(int node, int attribute);

    const std::string& text() const noexcept { return m_text; }
    bool operator==(const Subject&) const = default;

private:
    explicit Subject(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

class Journal {
public:
    // Puts one change back; raises when it cannot.
    using PutBack = std::function<void()>;

    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Records how to put back a change of subject, before the change is made.
    void record(Subject subject, PutBack put_back) {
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
        Subject subject;
        PutBack put_back;
    };

    void settle(std::size_t mark) noexcept;
    [[noreturn]] void fail(std::size_t mark);
    // Puts back and drops the entries above mark, newest first, going on past a failure;
    // returns the subjects that could not be put back, each once.
    std::vector<Subject> put_back_to(std::size_t mark) noexcept;

    std::vector<Entry> m_entries;
    bool m_scope = false;
};

// The error of a put-back that failed after cause: it names each subject whose data may now be
// incomplete and carries the cause's code (0 when the cause is no runtime refusal).
Error put_back_error(const std::vector<Subject>& subjects, std::exception_ptr cause);

}  // namespace velto_gateway
