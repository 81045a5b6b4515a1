// One runtime identifier handle with the attributes the buffered reader and writer need, the
// range set of an element-valued identifier, and the calendar tests. It reaches the runtime
// through the gateway it is made with, which registers the handles it creates; any refused
// runtime call (the handle's creation too) raises the runtime's error rather than going on
// with metadata the runtime never gave.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <velto-api-wrapper/VeltoDomain.h>

class VeltoHandle {
public:
    // A new handle on the named identifier, deleted with this object.
    VeltoHandle(velto_gateway::Gateway& gateway, std::wstring name, int flags = 0)
        : m_gateway(&gateway),
          m_name(std::move(name)),
          m_created(velto_gateway::ScopedHandle::create(gateway, m_name,
                                                        flags | velto_codes::DataHandleFlags)),
          m_handle(m_created.get()),
          m_calendarDomain(gateway) {
        DetermineAttributes();
    }

    // Adopts a handle owned elsewhere: it is not deleted here.
    VeltoHandle(velto_gateway::Gateway& gateway, int handle)
        : m_gateway(&gateway), m_handle(handle), m_calendarDomain(gateway) {
        if (handle != 0) DetermineAttributes();
    }

    VeltoHandle(const VeltoHandle&) = delete;
    VeltoHandle& operator=(const VeltoHandle&) = delete;

    int Handle() const { return m_handle; }
    int Type() const { return m_type; }
    size_t Dimension() const { return m_dimension; }
    size_t FullDimension() const { return m_fullDimension; }
    VeltoStorageType StorageType() const { return m_storageType; }

    const std::wstring& Name() {
        if (m_name.empty() && m_handle != 0) m_name = m_gateway->text_AttributeName(m_handle);
        return m_name;
    }

    // Name of the set an element-valued identifier takes its values from; empty otherwise.
    std::wstring ElementRange() {
        if (m_type != velto_codes::ElementParameter) return std::wstring();
        return m_gateway->text_AttributeName(RangeHandle());
    }

    // Whether this set identifier is a calendar (or, for subsets and indexes, its root set is).
    bool IsCalendar() {
        if (m_type > velto_codes::Subset && m_type != velto_codes::Index) return false;
        if (m_isCalendarValued == -1) {
            if (m_type == velto_codes::Subset || m_type == velto_codes::Index) {
                m_isCalendarValued = RootSetIsCalendar(m_handle);
            } else {
                m_isCalendarValued = m_gateway->is_calendar(m_handle) ? 1 : 0;
            }
        }
        return m_isCalendarValued != 0;
    }

    // Whether this element-valued identifier takes its values from a calendar.
    bool IsCalendarValued() {
        if (m_type != velto_codes::ElementParameter) return false;
        if (m_isCalendarValued == -1) {
            const int range = RangeHandle();
            if (m_gateway->number_AttributeType(range) == velto_codes::Subset) {
                m_isCalendarValued = RootSetIsCalendar(range);
            } else {
                m_isCalendarValued = m_gateway->is_calendar(range) ? 1 : 0;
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

private:
    void DetermineAttributes() {
        m_type = m_gateway->number_AttributeType(m_handle);
        int full = 0;
        int dim = 0;
        m_gateway->checked_AttributeDimension(m_handle, &full, &dim);
        m_gateway->checked_AttributeSlicing(m_handle, m_slicing.data());
        m_fullDimension =
            static_cast<size_t>(std::clamp(full, 0, int{veltoifc_2_21::MaxDimension}));
        m_dimension = static_cast<size_t>(std::clamp(dim, 0, int{veltoifc_2_21::MaxDimension}));
        m_storageType = static_cast<VeltoStorageType>(m_gateway->number_AttributeStorage(m_handle));
        if (m_storageType == VeltoStorageType::Binary) m_storageType = VeltoStorageType::Int;
    }

    int RangeHandle() {
        if (!m_range) {
            int range = 0;
            const int status = m_gateway->try_AttributeElementRange(m_handle, &range);
            // Registered before a refusal is raised: a handle given anyway is deleted.
            m_range = velto_gateway::ScopedHandle(*m_gateway, range);
            if (status != 1) {
                const velto_gateway::Error error = m_gateway->last_error();
                m_range = velto_gateway::ScopedHandle();
                throw error;
            }
        }
        return m_range.get();
    }

    // Asks whether the root set of setHandle is a calendar; if so it becomes the calendar domain.
    int RootSetIsCalendar(int setHandle) {
        VeltoRootDomain root(*m_gateway, setHandle);
        const bool answer = m_gateway->is_calendar(root.Domain()[0]);
        if (answer) m_calendarDomain.SetHandle(setHandle);
        return answer ? 1 : 0;
    }

    velto_gateway::Gateway* m_gateway;
    std::wstring m_name;
    velto_gateway::ScopedHandle m_created;
    int m_handle = 0;
    velto_gateway::ScopedHandle m_range;
    VeltoRootDomain m_calendarDomain;
    std::vector<int> m_slicing = std::vector<int>(veltoifc_2_21::MaxDimension, 0);
    int m_type = 0;
    size_t m_fullDimension = 0;
    size_t m_dimension = 0;
    VeltoStorageType m_storageType = VeltoStorageType::Handle;
    int m_isCalendarValued = -1;
};
