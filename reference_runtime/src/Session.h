// The state of the runtime in this process: the open project, the handles handed out, and the
// most recent failure.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "Model.h"

namespace velto_reference {

// What an identifier handle addresses. A set handle has `set`; an index handle has `index` and
// the index's range in `set`; a parameter or variable handle has `identifier`.
struct HandleTarget {
    Set* set = nullptr;
    Index* index = nullptr;
    Identifier* identifier = nullptr;
};

struct IdentifierHandle {
    HandleTarget target;
    int flags = 0;
    int cursor = 0;  // next entry of the iteration
};

class Session {
public:
    static Session& instance();

    bool hasProject() const { return m_model != nullptr; }
    Model& model();  // throws when no project is open
    int openProject(std::unique_ptr<Model> model);
    // The first node handle for the next project's model: numbers of closed projects stay
    // unknown for good, so an old handle fails instead of reaching another node.
    int firstFreeNodeHandle() const { return m_nextNodeHandle; }
    void closeProject(int projectHandle);

    int createHandle(const HandleTarget& target, int flags);
    IdentifierHandle& handle(int handle);
    void deleteHandle(int handle);
    int createProcedureHandle(Procedure& procedure);
    Procedure& procedure(int handle);
    void deleteProcedureHandle(int handle);
    std::size_t liveIdentifierHandles() const { return m_handles.size(); }
    std::size_t liveProcedureHandles() const { return m_procedures.size(); }

    void recordError(int code, std::wstring message) {
        m_lastErrorCode = code;
        m_lastErrorMessage = std::move(message);
    }
    int lastErrorCode() const { return m_lastErrorCode; }
    const std::wstring& lastErrorMessage() const { return m_lastErrorMessage; }

private:
    std::unique_ptr<Model> m_model;
    int m_projectHandle = 0;
    int m_nextProjectHandle = 1;
    int m_nextHandle = 1;  // identifier and procedure handles share one sequence, never reused
    int m_nextNodeHandle = 1;
    std::unordered_map<int, IdentifierHandle> m_handles;
    std::unordered_map<int, Procedure*> m_procedures;
    int m_lastErrorCode = 0;
    std::wstring m_lastErrorMessage;
};

}  // namespace velto_reference
