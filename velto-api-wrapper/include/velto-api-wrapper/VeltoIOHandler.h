// Moves the data of one identifier between this system and the runtime in batches: reads its
// non-default values tuple by tuple while fetching them a batch at a time, queues written values
// and set elements until a batch is full, finds or adds set elements by name, names elements
// and converts calendar elements to dates and back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <velto-api-wrapper/VeltoHandle.h>

template <int ReadSize = 1024, int WriteSize = 1024>
class VeltoIOHandler {
public:
    static constexpr int MaxDimension = veltoifc_2_21::MaxDimension;
    static constexpr int BatchSize = std::max(ReadSize, WriteSize);
    static constexpr int StringAreaSize = VeltoMaxStringSize;
    // String identifiers with capacities up to this are read in batches of StringReadBatch.
    static constexpr int SmallStringSize = 16384;
    static constexpr int StringReadBatch = 64;

    // The buffer block of one handler (about 4.1 MiB), taken when the handler first reads or
    // queues a batch: a handler that only names elements or counts values never maps one.
    // Blocks are anonymous mappings, whose pages take memory only once touched, so a numeric
    // read costs the ~150 KiB of tuples and values it uses, not the 4 MiB string area. One
    // returned block is kept idle for the next handler: a read of a few values would otherwise
    // spend most of its time mapping, faulting in and unmapping its block. A block is handed
    // out as its last handler left it (zero only when new): every slot is set before it is
    // used (ResetValues before the runtime fills a batch, CopyTupleValue before one is sent),
    // as a handler's own second batch already requires. The string area of a block kept idle
    // is given back to the system, so an idle block holds no more than a numeric read touches.
    struct ArrayData {
        int m_elements[WriteSize];
        int m_tuples[BatchSize * MaxDimension];
        VeltoValueExt m_values[BatchSize];
        wchar_t m_buf[StringAreaSize];
        bool m_textsUsed;  // whether a handler has used m_buf since the block was idle

        // Given a block, returns it (kept idle if none is, unmapped otherwise; null result);
        // given null, hands out the idle block or a new one.
        static ArrayData* GetOrReleaseArrayData(ArrayData* data) {
            if (data != nullptr) {
                --LiveBlocks();
                if (data->m_textsUsed) data->ReleaseTexts();
                ArrayData* none = nullptr;
                if (!Idle().compare_exchange_strong(none, data)) munmap(data, sizeof(ArrayData));
                return nullptr;
            }
            ArrayData* block = Idle().exchange(nullptr);
            if (block == nullptr) {
                void* mapped = mmap(nullptr, sizeof(ArrayData), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (mapped == MAP_FAILED) throw std::bad_alloc();
                // Default-initialised: the fields stay as the mapping gave them, all zero.
                block = new (mapped) ArrayData;
            }
            ++LiveBlocks();
            return block;
        }

        // Gives the whole pages of the string area back to the system (the two it shares with
        // other fields stay): they read as zero again and take memory only once touched.
        void ReleaseTexts() {
            const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            const auto begin = reinterpret_cast<std::uintptr_t>(m_buf);
            const auto end = begin + sizeof(m_buf);
            const std::uintptr_t first = (begin + page - 1) / page * page;
            const std::uintptr_t last = end / page * page;
            if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
            m_textsUsed = false;
        }

        // Blocks held by handlers (the idle one not counted).
        static std::atomic<int>& LiveBlocks() {
            static std::atomic<int> count = 0;
            return count;
        }
        // The block kept for the next handler, if any; handlers may live on several threads.
        static std::atomic<ArrayData*>& Idle() {
            static std::atomic<ArrayData*> idle = nullptr;
            return idle;
        }
    };

    VeltoIOHandler(const std::wstring& identifier, int strSize_ = VeltoMinStringSize,
                   bool init = true, int flags = 0)
        : m_handle(identifier, nullptr, flags),
          m_init(init),
          m_realStrSize(LimitStringSize(strSize_)),
          m_value(VeltoStorageType::String, VeltoMinStringSize, 0) {
        if (m_handle.Handle() != 0) FillMembers(true);
    }

    // Flushes what a caller left queued. A caller that must know the outcome commits itself;
    // a failure here cannot be returned, so it is written to standard error, not dropped.
    ~VeltoIOHandler() {
        if (!m_data || m_totalWritten == 0) return;
        try {
            if (!Commit()) {
                std::cerr << "Error writing the last values of " << ___convert(Name())
                          << " when its handler was destroyed: " << ___convert(m_errorMessage)
                          << std::endl;
            }
        } catch (const std::exception& error) {
            // A closed connection, or a text without UTF-8 form: a destructor must not raise.
            std::cerr << "Error writing the last values of an identifier when its handler was "
                         "destroyed: "
                      << error.what() << std::endl;
        }
    }

    VeltoIOHandler(const VeltoIOHandler&) = delete;
    VeltoIOHandler& operator=(const VeltoIOHandler&) = delete;

    void FillMembers(bool reset) {
        m_isChar = m_handle.StorageType() == VeltoStorageType::String;
        if (m_isChar) {
            m_realWriteSize = std::min(WriteSize, StringAreaSize / m_realStrSize);
            m_realReadSize = m_realStrSize <= SmallStringSize
                                 ? std::min(ReadSize, StringReadBatch)
                                 : std::min(ReadSize, StringAreaSize / m_realStrSize);
            m_setReadSize = m_realReadSize;
            m_value.setStringSize(m_realStrSize);
        }
        m_value.StorageType() = m_handle.StorageType();
        m_value.Dimension() = m_handle.Dimension();
        if (m_handle.Dimension() != 0 && reset) Reset();
    }

    // Restarts reading; a refusal raises the runtime's error (VeltoRuntimeError), as reading
    // would otherwise start wherever the runtime's iteration stood.
    void Reset() {
        VeltoCheck(getVelto(false, nullptr)->ValueResetHandle(GetHandle()));
        m_read = 0;
        m_next = 0;
        ResetErrorState();
    }

    void ResetErrorState() {
        m_lastError = 0;
        m_errorMessage.clear();
        m_readFailed = false;
    }

    VeltoHandle& GetVeltoHandle() { return m_handle; }
    int GetHandle() const { return m_handle.Handle(); }
    int GetCalendarHandle() const { return m_handle.CalendarHandle(); }
    const std::wstring& Name() { return m_handle.Name(); }
    int Type() const { return m_handle.Type(); }
    VeltoStorageType StorageType() const { return m_handle.StorageType(); }
    size_t Dimension() const { return m_handle.Dimension(); }

    int Empty() { return getVelto(false, nullptr)->IdentifierEmpty(GetHandle()); }

    const std::wstring& ErrorMessage() const { return m_errorMessage; }
    int LastError() const { return m_lastError; }
    bool ContinuableError() const { return m_continuableError; }
    // Whether reading ended on a runtime failure rather than at the end of the data (a false
    // ValueNext means either); the failure is in LastError and ErrorMessage.
    bool ReadFailed() const { return m_readFailed; }

    // --- Reading ---

    // The next non-default tuple and value into value; texts come whole, however long. False
    // when none is left or the runtime failed: ReadFailed tells them apart.
    bool ValueNext(VeltoVariant& value, int* searchTuple) {
        if (m_read < 0) return false;
        // Without a handle there is nothing to read, not even the default of a scalar.
        if (GetHandle() == 0) return EndReading();
        if (Dimension() == 0) {
            m_read = -1;
            if (ScalarValue(value)) return true;
            m_readFailed = true;
            return false;
        }
        if (!TakeBlock()) return EndReading();
        if (m_next == m_read && !LoadBatch(searchTuple)) return EndReading();
        const int slot = m_next++;
        if (!m_isChar) {
            CopyTupleValue(value.tuple(), &value.asValue(), 0, SlotTuple(slot),
                           &m_data->m_values[slot]);
            return true;
        }
        std::copy_n(SlotTuple(slot), Dimension(), value.tuple());
        return CopyWholeText(value, slot);
    }

    bool ValueNext(int* searchTuple = nullptr) {
        m_value.reset();
        return ValueNext(m_value, searchTuple);
    }

    // The doubles of a read batch that ValueNext has not handed out yet, after the current
    // one: a reader taking a run of them at once reads BufferedTuple/BufferedDouble(0..n-1),
    // then TakeBuffered(n). None for other storages, scalars and searches. The run's tuples lie
    // one after the other: BufferedTuple(i) is BufferedTuple(0) + i * Dimension().
    int BufferedDoubles() const {
        if (!m_data || StorageType() != VeltoStorageType::Double || m_read <= m_next) return 0;
        return m_read - m_next;
    }
    const int* BufferedTuple(int i) { return SlotTuple(m_next + i); }
    double BufferedDouble(int i) const { return m_data->m_values[m_next + i].VeltoVal.Double; }
    void TakeBuffered(int n) { m_next += n; }

    bool ScalarValue(VeltoVariant& value) {
        VeltoValueExt* slot = value.resetAsValue();
        if (m_isChar) {
            std::wstring whole;
            if (RetrieveWholeText(nullptr, value.StringSize(), whole))
                return StoreText(value, whole);
        } else if (getVelto(false, nullptr)
                       ->ValueRetrieveN(GetHandle(), nullptr, &slot->VeltoVal)) {
            WidenIntegers(slot, 1);
            return true;
        }
        ReadVeltoError();
        return false;
    }

    VeltoVariant& Value() { return m_value; }
    int tuple(size_t i) { return m_value.tuple(i); }
    void setTuple(size_t i, int el) { m_value.setTuple(i, el); }
    int asInt() const { return m_value.asInt(); }
    int64_t asConvertedInt() { return m_value.asConvertedInt(); }
    double asDouble(int precision = 0) const { return m_value.asDouble(precision); }
    double asConvertedDouble() { return m_value.asConvertedDouble(); }
    const wchar_t* asString(NormalizerPtr normalizer = nullptr) const {
        return m_value.asString(normalizer);
    }
    VeltoValueExt& asValue() { return m_value.asValue(); }

    int comparePartialTupleWithLBVector(const VeltoIOHandler* other,
                                        const std::vector<int>& LBVector) const {
        return m_value.comparePartialTuplesWithLBVector(other ? &other->m_value : nullptr,
                                                        LBVector);
    }

    // --- Writing ---

    // Queues one tuple and value; set membership 1 of a simple set is queued as an element
    // addition. With autoCommit a full batch is flushed at once; otherwise the caller tests
    // NeedsCommit after each write.
    bool ValueAssign(int* tuple, VeltoValueExt& val, bool autoCommit) {
        if (Dimension() == 0) return ScalarAssign(val);
        if (!TakeBlock()) return false;
        if (m_isChar && TextLength(val) >= static_cast<size_t>(m_realStrSize)) {
            return AssignLongText(tuple, val);
        }
        // A caller that ignored NeedsCommit must not push the batch past its slots.
        int status = m_totalWritten >= m_realWriteSize ? Commit() : 1;
        const bool isAddition = IsSimpleSet() && val.Int64 == 1;
        // Additions are sent before the value batch (the removals): re-adding an element whose
        // removal is queued must wait until that removal has been sent.
        if (isAddition && m_pendingRemovals.contains(tuple[0])) status &= Commit();
        if (isAddition) {
            m_data->m_elements[m_elemWritten++] = tuple[0];
        } else {
            if (IsSimpleSet()) m_pendingRemovals.insert(tuple[0]);
            if (m_written == 0) ResetValues(m_realWriteSize);
            CopyTupleValue(SlotTuple(m_written), &m_data->m_values[m_written], m_realStrSize, tuple,
                           &val);
            ++m_written;
        }
        ++m_totalWritten;
        if (autoCommit && m_totalWritten == m_realWriteSize) status &= Commit();
        return status != 0;
    }

    bool ValueAssign(VeltoVariant& value, bool autoCommit) {
        if (Dimension() == 0) return ScalarAssign(value);
        return ValueAssign(value.tuple(), value.asConvertedValue(StorageType()), autoCommit);
    }

    bool ValueAssign(bool autoCommit) { return ValueAssign(m_value, autoCommit); }

    bool ScalarAssign(VeltoValueExt& val) {
        if (getVelto(false, nullptr)->ValueAssignN(GetHandle(), nullptr, &val.VeltoVal))
            return true;
        ReadVeltoError();
        return false;
    }

    bool ScalarAssign(VeltoVariant& value) {
        return ScalarAssign(value.asConvertedValue(StorageType()));
    }

    bool NeedsCommit() const { return m_totalWritten == m_realWriteSize; }

    // Forgets what is queued and not yet sent, for a caller that puts the data back after a
    // refused write: a later flush (the destructor's) must not write it over what was put back.
    void Discard() {
        m_elemWritten = 0;
        m_written = 0;
        m_totalWritten = 0;
        m_pendingRemovals.clear();
    }

    // Sends the queued element additions, then the queued values. The values are sent even when
    // the element call failed: those that do not depend on the missing elements still arrive,
    // and any that do are refused by the runtime, instead of vanishing. When both calls fail the
    // error of the first is the one recorded.
    bool Commit() {
        auto* velto = getVelto(false, nullptr);
        int status = 1;
        if (m_elemWritten > 0) {
            status =
                velto->SetAddElementRecursiveMulti(GetHandle(), m_elemWritten, m_data->m_elements);
            m_elemWritten = 0;
            // Read now: the value call below would replace the runtime's last error.
            if (status == 0) ReadVeltoError();
        }
        if (m_written > 0) {
            VeltoValue* values = &m_data->m_values[0].VeltoVal;
            const int valueStatus =
                Dimension() == 0
                    ? velto->ValueAssignN(GetHandle(), nullptr, values)
                    : velto->ValueAssignMultiN(GetHandle(), m_written, m_data->m_tuples, values);
            m_written = 0;
            if (valueStatus == 0 && status != 0) ReadVeltoError();
            status &= valueStatus;
        }
        m_totalWritten = 0;
        m_pendingRemovals.clear();
        return status != 0;
    }

    // --- Set elements, names and calendars ---

    // Element number of elName in this set identifier, found or (unless onlyExisting) created and
    // queued as a member of the set; 0 when there is none. elName is trimmed unless isConst.
    int AddSetElement(std::wstring& elName, bool onlyExisting, bool useDisplayNames, bool isConst) {
        if (!IsSimpleSet() || elName.empty()) return 0;
        int& addedElement = (useDisplayNames ? m_addedElementsDisplay : m_addedElements)[elName];
        if (addedElement != 0) return addedElement;
        if (!isConst) TrimElementName(elName, ElementNameBlanks);
        if (useDisplayNames) {
            auto found = m_elementDisplayNames.find(elName);
            if (found != m_elementDisplayNames.end()) return addedElement = found->second;
        }
        auto* velto = getVelto(false, nullptr);
        if (onlyExisting) {
            velto->SetNameToElement(GetHandle(), elName.c_str(), &addedElement);
            return addedElement;
        }
        int isCreated = 0;
        if (velto->SetElementNumber(GetHandle(), elName.c_str(), 1, &addedElement, &isCreated) !=
            1) {
            ReadVeltoError();
            return addedElement;
        }
        m_value.tuple(0) = addedElement;
        m_value.setAsInt(1);
        ValueAssign(true);
        return addedElement;
    }

    int AddSetElement(const std::string& elName, bool onlyExisting, bool useDisplayNames) {
        auto found = m_addedElementsA.find(elName);
        if (found != m_addedElementsA.end()) return found->second;
        std::wstring wideName = ___convert(elName);
        const int element = AddSetElement(wideName, onlyExisting, useDisplayNames, false);
        m_addedElementsA.emplace(elName, element);
        return element;
    }

    // Strips the characters of t from both ends and turns control characters into spaces. The
    // name keeps its length: a cut name would be another element.
    static std::wstring& TrimElementName(std::wstring& s, const wchar_t* t) {
        s.erase(0, std::min(s.find_first_not_of(t), s.size()));
        const size_t last = s.find_last_not_of(t);
        s.erase(last == std::wstring::npos ? 0 : last + 1);
        std::replace_if(
            s.begin(), s.end(), [](wchar_t c) { return c < L' '; }, L' ');
        return s;
    }

    // The former name of TrimElementName; it no longer cuts names at 255 characters.
    static std::wstring& trim255(std::wstring& s, const wchar_t* t) {
        return TrimElementName(s, t);
    }

    // UTF-8 name of element elNo of this set identifier, cached for the handler's life.
    const std::string& GetSetElementNameA(int elNo, NormalizerPtr normalizer = nullptr,
                                          bool useDisplayNames = false) {
        if (elNo == 0 || !IsSimpleSet()) return EmptyString();
        std::string& entry = (useDisplayNames ? m_knownElementsDisplayA : m_knownElementsA)[elNo];
        if (useDisplayNames) {
            auto found = m_displayNames.find(elNo);
            if (found != m_displayNames.end()) return entry = ___convert(found->second);
        }
        if (entry.empty()) {
            m_value.setTuple(0, elNo);
            entry = ___convert(CurrentElementNameAtDim(0, normalizer));
        }
        return entry;
    }

    std::wstring CurrentElementNameAtDim(size_t i, NormalizerPtr normalizer = nullptr) {
        if (!m_domainFilled) {
            m_domain.SetHandle(GetHandle());
            m_domainFilled = true;
        }
        std::wstring name = m_domain.ElementNameAtDim(i, m_value.tuple(i));
        return normalizer != nullptr ? normalizer->Normalize(name) : name;
    }

    // Name of element el of the range set of an element-valued identifier.
    std::wstring ElementValueName(int el) {
        if (!m_rangeDomainFilled) {
            m_rangeDomain.SetHandle(GetHandle());
            m_rangeDomainFilled = true;
        }
        return m_rangeDomain.ElementNameAtDim(0, el);
    }

    int CalendarElementToDate(int el, int& year, int& month, int& day, int& hour, int& minute,
                              int& second) {
        if (!m_handle.IsCalendar()) return 0;
        return getVelto(false, nullptr)
            ->SetElementToDate(GetCalendarHandle(), el, &year, &month, &day, &hour, &minute,
                               &second);
    }

    int DateToCalendarElement(const int& year, const int& month, const int& day, const int& hour,
                              const int& minute, const int& second, int& el) {
        if (!m_handle.IsCalendar()) return 0;
        return getVelto(false, nullptr)
            ->SetDateToElement(GetCalendarHandle(), year, month, day, hour, minute, second, &el);
    }

    // Records the runtime's last error for this identifier. Codes 124 and 145 (no data) leave no
    // message; 125 and 164 keep a continuable handler continuable; any other code ends that.
    // When even the question for the error is refused, that refusal is recorded instead (a
    // failure that is never continuable).
    void ReadVeltoError() {
        ResetErrorState();
        std::wstring message;
        if (!VeltoQueryLastError(m_lastError, message)) {
            m_continuableError = false;
            m_errorMessage =
                Name() + L": " + message + L" (error " + std::to_wstring(m_lastError) + L")";
            return;
        }
        if (m_lastError == 0 || m_lastError == velto_codes::OutsideDomain ||
            m_lastError == velto_codes::NoMoreValues)
            return;
        m_continuableError = m_continuableError && (m_lastError == velto_codes::UnknownElement ||
                                                    m_lastError == velto_codes::InvalidValue);
        m_errorMessage =
            Name() + L": " + message + L" (error " + std::to_wstring(m_lastError) + L")";
    }

private:
    static constexpr const wchar_t* ElementNameBlanks = L" \t\n\r\f\v\uFEFF";

    struct BlockReturner {
        void operator()(ArrayData* data) const { ArrayData::GetOrReleaseArrayData(data); }
    };

    static const std::string& EmptyString() {
        static const std::string empty;
        return empty;
    }

    bool IsSimpleSet() const {
        const int type = Type();
        return type == velto_codes::RootSet || type == velto_codes::Subset ||
               type == velto_codes::Index;
    }

    bool EndReading() {
        m_read = -1;
        return false;
    }

    // Whether the handler has its buffer block, taking it on first use.
    bool TakeBlock() {
        if (!m_data && m_init) m_data.reset(ArrayData::GetOrReleaseArrayData(nullptr));
        return m_data != nullptr;
    }

    int* SlotTuple(int slot) { return m_data->m_tuples + static_cast<size_t>(slot) * Dimension(); }

    // Loads the next batch into the slots; false at the end of the data or on a runtime failure.
    bool LoadBatch(int* searchTuple) {
        auto* velto = getVelto(false, nullptr);
        VeltoValue* values = &m_data->m_values[0].VeltoVal;
        m_next = 0;
        int status = 0;
        if (searchTuple != nullptr) {
            status = velto->ValueResetHandle(GetHandle());
            std::copy_n(searchTuple, Dimension(), m_data->m_tuples);
            ResetValues(1);
            m_read = 1;
            if (status != 0) status = velto->ValueSearchN(GetHandle(), m_data->m_tuples, values);
        } else {
            m_read = m_setReadSize;
            m_setReadSize = std::min(2 * m_setReadSize, m_realReadSize);
            ResetValues(m_read);
            status = velto->ValueNextMultiN(GetHandle(), &m_read, m_data->m_tuples, values);
        }
        if (status != 0 && m_read > 0) {
            WidenIntegers(m_data->m_values, m_read);
            return true;
        }
        // An empty batch delivered with success is the end of the data: nothing to ask.
        if (status != 0) {
            ResetErrorState();
            return false;
        }
        ReadVeltoError();
        // A refused call is the end of the data only when its code says so (145 or 124, which
        // leave no message); anything else is a failure the caller must see.
        if (status == 0 && !m_errorMessage.empty()) m_readFailed = true;
        if (status == 0 && m_lastError == 0) {
            m_readFailed = true;
            m_errorMessage = Name() + L": the runtime refused to read without giving a reason";
        }
        return false;
    }

    // Puts the text of a read slot into value whole: a text longer than the slot (the runtime
    // reports its full length) is fetched again into a buffer of that length.
    bool CopyWholeText(VeltoVariant& value, int slot) {
        const VeltoString& text = m_data->m_values[slot].VeltoVal.String;
        bool stored = false;
        if (text.Length <= m_realStrSize) {
            stored = StoreText(
                value, std::wstring_view(
                           text.buf, text.buf != nullptr ? wcsnlen(text.buf, m_realStrSize) : 0));
        } else if (std::wstring whole; RetrieveWholeText(SlotTuple(slot), text.Length, whole)) {
            stored = StoreText(value, whole);
        } else {
            ReadVeltoError();
            if (m_errorMessage.empty())
                m_errorMessage = Name() + L": a long text could not be read whole";
        }
        if (stored) return true;
        m_readFailed = true;
        return EndReading();
    }

    // Puts a whole text into value; false, with the reason recorded, when value's buffer is a
    // caller's one too small for it.
    bool StoreText(VeltoVariant& value, std::wstring_view text) {
        try {
            value.setAsText(text);
            return true;
        } catch (const std::length_error& e) {
            ResetErrorState();
            m_errorMessage = Name() + L": " + ___convert(std::string(e.what()));
            return false;
        }
    }

    // The text at tuple (null for a scalar), read into a buffer grown to its reported length.
    bool RetrieveWholeText(int* tuple, int capacity, std::wstring& whole) {
        return VeltoReadWholeText(whole, capacity, [this, tuple](VeltoString& record) {
            VeltoValueExt cell{};
            cell.VeltoVal.String = record;
            const int status =
                getVelto(false, nullptr)->ValueRetrieveN(GetHandle(), tuple, &cell.VeltoVal);
            record = cell.VeltoVal.String;
            return status;
        });
    }

    static size_t TextLength(const VeltoValueExt& val) {
        const VeltoString& text = val.VeltoVal.String;
        return text.buf != nullptr ? std::wcslen(text.buf) : 0;
    }

    // A text too long for a slot of the batch is sent on its own, after what is queued (so
    // that the order of writes holds).
    bool AssignLongText(int* tuple, const VeltoValueExt& val) {
        int status = Commit() ? 1 : 0;
        VeltoValueExt whole = val;
        whole.VeltoVal.String.Length = static_cast<int>(TextLength(val)) + 1;
        const int textStatus =
            getVelto(false, nullptr)->ValueAssignMultiN(GetHandle(), 1, tuple, &whole.VeltoVal);
        if (textStatus == 0 && status != 0) ReadVeltoError();
        return (status & textStatus) != 0;
    }

    // The runtime writes 32-bit integers; this layer reads them through the 64-bit view, so the
    // sign is carried into the upper half (zeroing alone would turn -7 into 4294967289).
    void WidenIntegers(VeltoValueExt* values, int n) const {
        if (StorageType() != VeltoStorageType::Int) return;
        for (int i = 0; i < n; ++i) values[i].Int64 = values[i].VeltoVal.Int;
    }

    // Prepares the first n value slots for the runtime: string slots get their part of the
    // string area; integer slots are zeroed so that the 64-bit view of a 32-bit result is right.
    void ResetValues(int n) {
        if (m_isChar) {
            m_data->m_textsUsed = true;
            for (int i = 0; i < n; ++i) {
                m_data->m_values[i].VeltoVal.String.buf =
                    m_data->m_buf + static_cast<size_t>(i) * m_realStrSize;
                m_data->m_values[i].VeltoVal.String.Length = m_realStrSize;
            }
        } else if (StorageType() == VeltoStorageType::Int) {
            std::memset(m_data->m_values, 0, sizeof(VeltoValueExt) * static_cast<size_t>(n));
        }
    }

    void CopyTupleValue(int* toTuple, VeltoValueExt* toValue, int toSize, const int* fromTuple,
                        const VeltoValueExt* fromValue) {
        std::copy_n(fromTuple, Dimension(), toTuple);
        if (!m_isChar) {
            *toValue = *fromValue;
            return;
        }
        VeltoString& to = toValue->VeltoVal.String;
        const VeltoString& from = fromValue->VeltoVal.String;
        to.Length = std::min(from.Length, toSize);
        if (to.buf == nullptr || toSize < 1) return;
        if (from.buf != nullptr) {
            ___wcsncpy(to.buf, from.buf, toSize);
        } else {
            to.buf[0] = L'\0';
        }
    }

    VeltoHandle m_handle;
    bool m_init;
    VeltoDeclarationDomain m_domain;
    VeltoRangeDomain m_rangeDomain;
    int m_realStrSize;
    int m_realReadSize = ReadSize;
    int m_setReadSize = ReadSize;
    int m_realWriteSize = WriteSize;
    std::unique_ptr<ArrayData, BlockReturner> m_data;
    int m_read = 0;
    int m_next = 0;
    int m_elemWritten = 0;
    int m_written = 0;
    int m_totalWritten = 0;
    bool m_isChar = false;
    std::wstring m_errorMessage;
    int m_lastError = 0;
    bool m_readFailed = false;
    // Set elements whose removal (membership 0) waits in the value batch.
    std::unordered_set<int> m_pendingRemovals;

public:
    VeltoVariant m_value;

private:
    bool m_continuableError = true;
    bool m_domainFilled = false;
    bool m_rangeDomainFilled = false;
    std::unordered_map<std::wstring, int> m_addedElements;
    std::unordered_map<std::wstring, int> m_addedElementsDisplay;
    std::unordered_map<std::wstring, int> m_elementDisplayNames;
    std::unordered_map<int, std::wstring> m_displayNames;
    std::unordered_map<std::string, int> m_addedElementsA;
    std::unordered_map<int, std::string> m_knownElementsA;
    std::unordered_map<int, std::string> m_knownElementsDisplayA;
};
