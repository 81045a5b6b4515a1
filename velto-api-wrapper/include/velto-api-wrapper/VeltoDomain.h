// The index sets of an identifier (declaration, root or call domain) or the range set of an
// element-valued identifier, with element names by element number. A domain owns the set
// handles the runtime gave it and deletes them when it goes. A refused runtime call while a
// domain is filled raises the runtime's error (VeltoRuntimeError), never leaving a domain that
// looks empty but is not.
#pragma once

#include <algorithm>
#include <string>

#include <velto-api-wrapper/VeltoVariant.h>

// Deletes a runtime handle this layer owns. Skipped when no interface is installed any more
// (a wrapper object outliving the module's interface must not crash while it goes).
inline void VeltoReleaseHandle(int handle) {
    if (handle == 0) return;
    if (auto* velto = getVeltoOrNull()) velto->IdentifierHandleDelete(handle);
}

inline constexpr int VeltoNameBufSize = 1024;

// Reads a whole text through fill (a runtime call filling a String record, returning its
// status), growing the buffer to the length the runtime reports. False if the call fails or
// the text keeps growing (text is then left as it was).
template <typename Fill>
bool VeltoReadWholeText(std::wstring& text, int capacity, Fill fill) {
    return velto_gateway::read_whole_text(text, capacity, fill) == 1;
}

// The whole name of the identifier or set behind handle; a refused question raises.
inline std::wstring VeltoNameOf(int handle) {
    std::wstring name;
    int status = 1;
    const bool read =
        VeltoReadWholeText(name, VeltoNameBufSize, [handle, &status](VeltoString& record) {
            return status = getVelto(false, nullptr)->AttributeName(handle, &record);
        });
    if (!read) {
        if (status != 1) throw VeltoLastError();
        throw velto_gateway::Error(
            velto_gateway::ErrorKind::Runtime,
            "The name of handle " + std::to_string(handle) + " kept growing while it was read");
    }
    return name;
}

class VeltoDomain {
public:
    VeltoDomain() = default;
    virtual ~VeltoDomain() { ReleaseSets(); }

    VeltoDomain(const VeltoDomain&) = delete;
    VeltoDomain& operator=(const VeltoDomain&) = delete;

    virtual void SetHandle(int handle) {
        if (handle == 0) return;
        ReleaseSets();
        int full = 0;
        int dim = 0;
        m_fullDimension = m_dimension = m_offset = 0;
        m_name.clear();
        VeltoCheck(getVelto(false, nullptr)->AttributeDimension(handle, &full, &dim));
        m_name = VeltoNameOf(handle);
        m_fullDimension = static_cast<size_t>(std::clamp(full, 0, int{MaxDimension}));
        m_dimension = static_cast<size_t>(std::clamp(dim, 0, static_cast<int>(m_fullDimension)));
        m_offset = m_fullDimension - m_dimension;
    }

    std::wstring Name() const { return m_name; }
    int* Domain() { return m_domain; }
    const int* Domain() const { return m_domain; }
    size_t FullDimension() const { return m_fullDimension; }
    size_t Dimension() const { return m_dimension; }
    size_t Offset() const { return m_offset; }

    int operator[](size_t i) const { return i < m_dimension ? m_domain[m_offset + i] : 0; }

    // Name of element number element of the set at free position i, whole whatever its length;
    // empty when the position is outside the domain or the runtime knows no such element.
    std::wstring ElementNameAtDim(size_t i, int element) const {
        std::wstring name;
        if (i >= m_dimension) return name;
        const int set = m_domain[m_offset + i];
        VeltoReadWholeText(name, 256, [set, element](VeltoString& record) {
            return getVelto(false, nullptr)->SetElementToName(set, element, &record);
        });
        return name;
    }

protected:
    static constexpr int MaxDimension = veltoifc_2_21::MaxDimension;

    // Fills the base sizes and name, then the set handles through domainQuery (one of the
    // runtime's domain attributes), marking each free position's set with flag 4.
    template <typename DomainQuery>
    void SetDomainHandle(int handle, DomainQuery domainQuery) {
        VeltoDomain::SetHandle(handle);
        if (handle == 0) return;
        auto* velto = getVelto(false, nullptr);
        // The handles the runtime gave before refusing are still released with the domain.
        VeltoCheck((velto->*domainQuery)(handle, m_domain));
        for (size_t i = 0; i < m_dimension; ++i)
            VeltoCheck(velto->AttributeFlagsSet(m_domain[i], 4));
    }

    void ReleaseSets() {
        for (size_t i = 0; i < m_fullDimension; ++i) {
            VeltoReleaseHandle(m_domain[i]);
            m_domain[i] = 0;
        }
    }

    int m_domain[MaxDimension] = {};
    size_t m_fullDimension = 0;
    size_t m_dimension = 0;
    size_t m_offset = 0;
    std::wstring m_name;
};

using VeltoDomainQuery = int (VeltoFactory::Interface::*)(int, int*);

template <VeltoDomainQuery Query>
class VeltoIndexDomain : public VeltoDomain {
public:
    VeltoIndexDomain() = default;
    explicit VeltoIndexDomain(int handle) { VeltoIndexDomain::SetHandle(handle); }
    void SetHandle(int handle) override { SetDomainHandle(handle, Query); }
};

class VeltoDeclarationDomain
    : public VeltoIndexDomain<&VeltoFactory::Interface::AttributeDeclarationDomain> {
    using VeltoIndexDomain::VeltoIndexDomain;
};

class VeltoRootDomain : public VeltoIndexDomain<&VeltoFactory::Interface::AttributeRootDomain> {
    using VeltoIndexDomain::VeltoIndexDomain;
};

class VeltoCallDomain : public VeltoIndexDomain<&VeltoFactory::Interface::AttributeCallDomain> {
    using VeltoIndexDomain::VeltoIndexDomain;
};

// The range set of an element-valued identifier, as a domain of one free position. Its full
// dimension stays 0, so it releases its one set handle itself.
class VeltoRangeDomain : public VeltoDomain {
public:
    VeltoRangeDomain() = default;
    ~VeltoRangeDomain() override { ReleaseRange(); }

    void SetHandle(int handle) override {
        ReleaseRange();
        const int status = getVelto(false, nullptr)->AttributeElementRange(handle, m_domain);
        if (m_domain[0] != 0) m_dimension = 1;
        VeltoCheck(status);
    }

private:
    void ReleaseRange() {
        VeltoReleaseHandle(m_domain[0]);
        m_domain[0] = 0;
        m_dimension = 0;
    }
};
