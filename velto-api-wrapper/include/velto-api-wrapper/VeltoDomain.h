// The index sets of an identifier (declaration, root or call domain) or the range set of an
// element-valued identifier. A domain reaches the runtime through the gateway it is made with;
// the set handles the runtime gives it are registered there and deleted when the domain goes.
// A refused runtime call while a domain is filled raises the runtime's error, never leaving a
// domain that looks empty but is not.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <velto-api-wrapper/VeltoVariant.h>

class VeltoDomain {
public:
    explicit VeltoDomain(velto_gateway::Gateway& gateway) : m_gateway(&gateway) {}
    virtual ~VeltoDomain() = default;

    VeltoDomain(const VeltoDomain&) = delete;
    VeltoDomain& operator=(const VeltoDomain&) = delete;

    virtual void SetHandle(int handle) {
        if (handle == 0) return;
        ReleaseSets();
        int full = 0;
        int dim = 0;
        m_fullDimension = m_dimension = m_offset = 0;
        m_name.clear();
        m_gateway->checked_AttributeDimension(handle, &full, &dim);
        m_name = m_gateway->text_AttributeName(handle);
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

protected:
    static constexpr int MaxDimension = veltoifc_2_21::MaxDimension;

    // Registers the set handles the runtime wrote into m_domain (also those it gave before
    // refusing), then raises a refusal: every handle is deleted with the domain on every path.
    void OwnSets(int status, size_t count) {
        for (size_t i = 0; i < count; ++i) m_owned.emplace_back(*m_gateway, m_domain[i]);
        m_gateway->check(status);
    }

    void ReleaseSets() {
        m_owned.clear();
        std::fill(std::begin(m_domain), std::end(m_domain), 0);
    }

    velto_gateway::Gateway* m_gateway;
    int m_domain[MaxDimension] = {};
    std::vector<velto_gateway::ScopedHandle> m_owned;
    size_t m_fullDimension = 0;
    size_t m_dimension = 0;
    size_t m_offset = 0;
    std::wstring m_name;
};

// Which domain attribute of an identifier a domain holds.
enum class VeltoDomainKind { Declaration, Root, Call };

template <VeltoDomainKind Kind>
class VeltoIndexDomain : public VeltoDomain {
public:
    explicit VeltoIndexDomain(velto_gateway::Gateway& gateway) : VeltoDomain(gateway) {}
    VeltoIndexDomain(velto_gateway::Gateway& gateway, int handle) : VeltoDomain(gateway) {
        VeltoIndexDomain::SetHandle(handle);
    }

    // Fills the base sizes and name, then the set handles, marking each free position's set
    // with flag 4.
    void SetHandle(int handle) override {
        VeltoDomain::SetHandle(handle);
        if (handle == 0) return;
        OwnSets(Query(handle), m_fullDimension);
        for (size_t i = 0; i < m_dimension; ++i)
            m_gateway->checked_AttributeFlagsSet(m_domain[i], 4);
    }

private:
    int Query(int handle) {
        switch (Kind) {
            case VeltoDomainKind::Declaration:
                return m_gateway->try_AttributeDeclarationDomain(handle, m_domain);
            case VeltoDomainKind::Root:
                return m_gateway->try_AttributeRootDomain(handle, m_domain);
            case VeltoDomainKind::Call:
                return m_gateway->try_AttributeCallDomain(handle, m_domain);
        }
        return 0;
    }
};

using VeltoDeclarationDomain = VeltoIndexDomain<VeltoDomainKind::Declaration>;
using VeltoRootDomain = VeltoIndexDomain<VeltoDomainKind::Root>;
using VeltoCallDomain = VeltoIndexDomain<VeltoDomainKind::Call>;

// The range set of an element-valued identifier, as a domain of one free position.
class VeltoRangeDomain : public VeltoDomain {
public:
    using VeltoDomain::VeltoDomain;

    void SetHandle(int handle) override {
        ReleaseSets();
        m_dimension = 0;
        const int status = m_gateway->try_AttributeElementRange(handle, m_domain);
        OwnSets(status, 1);
        if (m_domain[0] != 0) m_dimension = 1;
    }
};
