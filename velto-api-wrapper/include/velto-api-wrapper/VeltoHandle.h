// One runtime identifier handle with the attributes the buffered reader and writer need, the
// range set of an element-valued identifier, and the calendar tests. A handle that cannot be
// created leaves Handle() 0 and keeps the runtime's error (RequireHandle raises it); any other
// refused runtime call raises the runtime's error (VeltoRuntimeError) rather than going on
// with metadata the runtime never gave.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <velto-api-wrapper/VeltoDomain.h>

class VeltoHandle {
public:
    VeltoHandle(std::wstring name, int* slicing = nullptr, int flags = 0)
        : m_name(std::move(name)) {
        if (CreateHandle(nullptr, slicing, flags) == 0) return;
        try {
            DetermineAttributes();
        } catch (...) {
            VeltoReleaseHandle(m_createdHandle);  // the destructor does not run
            throw;
        }
    }

    // Adopts a handle owned elsewhere: it is not deleted here.
    explicit VeltoHandle(int handle, int* /*slicing*/ = nullptr, int /*flags*/ = 0)
        : m_handle(handle) {
        if (handle != 0) DetermineAttributes();
    }

    ~VeltoHandle() {
        VeltoReleaseHandle(m_createdHandle);
        VeltoReleaseHandle(m_rangeHandle);
    }

    VeltoHandle(const VeltoHandle&) = delete;
    VeltoHandle& operator=(const VeltoHandle&) = delete;

    int CreateHandle(int* domain, int* slicing, int flags) {
        auto* velto = getVelto(false, nullptr);
        flags |= velto_codes::DataHandleFlags;
        if (velto->IdentifierHandleCreate(Name().c_str(), domain, slicing, flags,
                                          &m_createdHandle) != 1) {
            m_createdHandle = 0;  // nothing was created, so nothing to delete later
            m_createFailed = true;
            VeltoQueryLastError(m_createError, m_createErrorMessage);
            return m_handle;
        }
        m_handle = m_createdHandle;
        return m_handle;
    }

    // Raises the runtime's error if the handle could not be created.
    void RequireHandle() const {
        if (m_handle != 0) return;
        if (m_createFailed) throw VeltoRuntimeError(m_createError, m_createErrorMessage);
        throw velto_gateway::Error(velto_gateway::ErrorKind::Runtime,
                                   "No runtime handle for identifier " + ___convert(m_name));
    }

    int DetermineAttributes() {
        auto* velto = getVelto(false, nullptr);
        VeltoCheck(velto->AttributeType(m_handle, &m_type));
        int full = 0;
        int dim = 0;
        VeltoCheck(velto->AttributeDimension(m_handle, &full, &dim));
        VeltoCheck(velto->AttributeSlicing(m_handle, m_slicing.data()));
        m_fullDimension =
            static_cast<size_t>(std::clamp(full, 0, int{veltoifc_2_21::MaxDimension}));
        m_dimension = static_cast<size_t>(std::clamp(dim, 0, int{veltoifc_2_21::MaxDimension}));
        m_storageType = DetermineVeltoStorageType(m_handle);
        if (m_storageType == VeltoStorageType::Binary) m_storageType = VeltoStorageType::Int;
        return 1;
    }

    int Handle() const { return m_handle; }
    int Type() const { return m_type; }
    size_t Dimension() const { return m_dimension; }
    size_t FullDimension() const { return m_fullDimension; }
    VeltoStorageType StorageType() const { return m_storageType; }

    const std::wstring& Name() {
        if (m_name.empty() && m_handle != 0) m_name = NameOf(m_handle);
        return m_name;
    }

    // Name of the set an element-valued identifier takes its values from; empty otherwise.
    const std::wstring ElementRange() {
        if (m_type != velto_codes::ElementParameter) return std::wstring();
        return NameOf(RangeHandle());
    }

    // Whether this set identifier is a calendar (or, for subsets and indexes, its root set is).
    bool IsCalendar() {
        if (m_type > velto_codes::Subset && m_type != velto_codes::Index) return false;
        if (m_isCalendarValued == -1) {
            if (m_type == velto_codes::Subset || m_type == velto_codes::Index) {
                m_isCalendarValued = RootSetIsCalendar(m_handle);
            } else {
                m_isCalendarValued = AskSetIsCalendar(m_handle);
            }
        }
        return m_isCalendarValued != 0;
    }

    // Whether this element-valued identifier takes its values from a calendar.
    bool IsCalendarValued() {
        if (m_type != velto_codes::ElementParameter) return false;
        if (m_isCalendarValued == -1) {
            const int range = RangeHandle();
            if (VeltoHandle(range).Type() == velto_codes::Subset) {
                m_isCalendarValued = RootSetIsCalendar(range);
            } else {
                m_isCalendarValued = AskSetIsCalendar(range);
            }
        }
        return m_isCalendarValued != 0;
    }

    // The set that calendar conversions go through: the calendar root set when a calendar was
    // found through one, else this handle.
    int CalendarHandle() const {
        const int calendarSet = m_calendarDomain.Domain()[0];
        return m_calendarDomain.FullDimension() > 0 && calendarSet != 0 ? calendarSet : m_handle;
    }

    // SetIsCalendar answers 0 both for a set that is no calendar and for a refusal, and the
    // runtime keeps its last error through later successes: a refusal is the last error
    // changing during the call (a refusal repeating the last error word for word cannot be
    // told from a no).
    static int AskSetIsCalendar(int setHandle) {
        int codeBefore = 0;
        std::wstring before;
        if (!VeltoQueryLastError(codeBefore, before)) throw VeltoRuntimeError(codeBefore, before);
        if (getVelto(false, nullptr)->SetIsCalendar(setHandle) != 0) return 1;
        int code = 0;
        std::wstring after;
        if (!VeltoQueryLastError(code, after) || code != codeBefore || after != before)
            throw VeltoRuntimeError(code, after);
        return 0;
    }

private:
    static std::wstring NameOf(int handle) { return VeltoNameOf(handle); }

    int RangeHandle() {
        if (m_rangeHandle == 0) {
            const int status =
                getVelto(false, nullptr)->AttributeElementRange(m_handle, &m_rangeHandle);
            if (status != 1) {
                const VeltoRuntimeError error = VeltoLastError();  // before the delete below
                VeltoReleaseHandle(m_rangeHandle);
                m_rangeHandle = 0;
                throw error;
            }
        }
        return m_rangeHandle;
    }

    // Asks whether the root set of setHandle is a calendar; if so it becomes the calendar domain.
    int RootSetIsCalendar(int setHandle) {
        VeltoRootDomain root(setHandle);
        const int answer = AskSetIsCalendar(root.Domain()[0]);
        if (answer != 0) m_calendarDomain.SetHandle(setHandle);
        return answer;
    }

    int m_handle = 0;
    int m_rangeHandle = 0;
    VeltoRootDomain m_calendarDomain;
    int m_createdHandle = 0;
    std::wstring m_name;
    std::vector<int> m_slicing = std::vector<int>(veltoifc_2_21::MaxDimension, 0);
    int m_type = 0;
    size_t m_fullDimension = 0;
    size_t m_dimension = 0;
    VeltoStorageType m_storageType = VeltoStorageType::Handle;
    int m_isCalendarValued = -1;
    bool m_createFailed = false;
    int m_createError = 0;
    std::wstring m_createErrorMessage;
};
