// Moves the data of one identifier between this system and the runtime in batches: reads its
// non-default values tuple by tuple while fetching them a batch at a time, and queues written
// values and set elements until a batch is full. It reaches the runtime through the gateway it
// is made with; a refusal raises the gateway's error, in the form "Error code: N, message:
// NAME: TEXT (error N)".
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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

    // A reader and writer of the named identifier with room for texts of strSize_ characters;
    // a handle the runtime refuses raises its error.
    VeltoIOHandler(velto_gateway::Gateway& gateway, const std::wstring& identifier,
                   int strSize_ = VeltoMinStringSize, int flags = 0)
        : m_gateway(&gateway),
          m_handle(gateway, identifier, flags),
          m_realStrSize(LimitStringSize(strSize_)),
          m_value(VeltoStorageType::String, VeltoMinStringSize, 0) {
        FillMembers();
    }

    // Flushes what a caller left queued. A caller that must know the outcome commits itself;
    // a failure here cannot be raised, so it is written to standard error, not dropped.
    ~VeltoIOHandler() {
        if (!m_data || m_totalWritten == 0) return;
        try {
            Commit();
        } catch (const std::exception& error) {
            // Written through the narrow stream, as every diagnostic of this layer.
            std::cerr << "Error writing the last values of "
                      << VeltoFactory::printableUtf8(m_handle.Name())
                      << " when its handler was destroyed: " << error.what() << std::endl;
        }
    }

    VeltoIOHandler(const VeltoIOHandler&) = delete;
    VeltoIOHandler& operator=(const VeltoIOHandler&) = delete;

private:
    void FillMembers() {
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
        // Reading starts at the first value, wherever the runtime's iteration stood.
        if (m_handle.Dimension() != 0) m_gateway->checked_ValueResetHandle(GetHandle());
    }

public:
    VeltoHandle& GetVeltoHandle() { return m_handle; }
    int GetHandle() const { return m_handle.Handle(); }
    const std::wstring& Name() { return m_handle.Name(); }
    int Type() const { return m_handle.Type(); }
    VeltoStorageType StorageType() const { return m_handle.StorageType(); }
    size_t Dimension() const { return m_handle.Dimension(); }

    // --- Reading ---

    // The next non-default tuple and value into value; texts come whole, however long. False
    // when none is left; a refused read raises (never a shorter read that looks complete).
    bool ValueNext(VeltoVariant& value, int* searchTuple) {
        if (m_read < 0) return false;
        if (Dimension() == 0) {
            m_read = -1;
            ScalarValue(value);
            return true;
        }
        TakeBlock();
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

    int tuple(size_t i) { return m_value.tuple(i); }
    int asInt() const { return m_value.asInt(); }
    double asDouble(int precision = 0) const { return m_value.asDouble(precision); }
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
    // NeedsCommit after each write. A refused flush raises.
    void ValueAssign(int* tuple, VeltoValueExt& val, bool autoCommit) {
        if (Dimension() == 0) return ScalarAssign(val);
        TakeBlock();
        if (m_isChar && TextLength(val) >= static_cast<size_t>(m_realStrSize)) {
            return AssignLongText(tuple, val);
        }
        // A caller that ignored NeedsCommit must not push the batch past its slots.
        if (m_totalWritten >= m_realWriteSize) Commit();
        const bool isAddition = IsSimpleSet() && val.Int64 == 1;
        // Additions are sent before the value batch (the removals): re-adding an element whose
        // removal is queued must wait until that removal has been sent.
        if (isAddition && m_pendingRemovals.contains(tuple[0])) Commit();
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
        if (autoCommit && m_totalWritten == m_realWriteSize) Commit();
    }

    void ValueAssign(VeltoVariant& value, bool autoCommit) {
        if (Dimension() == 0) return ScalarAssign(value);
        ValueAssign(value.tuple(), value.asConvertedValue(StorageType()), autoCommit);
    }

    // Writes the value of a scalar at once; a refusal raises.
    void ScalarAssign(VeltoValueExt& val) {
        if (m_gateway->try_ValueAssignN(GetHandle(), nullptr, &val.VeltoVal) == 0) Refused();
    }

    void ScalarAssign(VeltoVariant& value) { ScalarAssign(value.asConvertedValue(StorageType())); }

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
    // and any that do are refused by the runtime, instead of vanishing. A refusal raises; when
    // both calls fail, the error of the first.
    void Commit() {
        std::optional<velto_gateway::Error> refusal;
        if (m_elemWritten > 0) {
            const int status = m_gateway->try_SetAddElementRecursiveMulti(
                GetHandle(), m_elemWritten, m_data->m_elements);
            m_elemWritten = 0;
            // Read now: the value call below would replace the runtime's last error.
            if (status == 0) refusal = Refusal();
        }
        if (m_written > 0) {
            VeltoValue* values = &m_data->m_values[0].VeltoVal;
            const int status =
                m_gateway->try_ValueAssignMultiN(GetHandle(), m_written, m_data->m_tuples, values);
            m_written = 0;
            if (status == 0 && !refusal) refusal = Refusal();
        }
        m_totalWritten = 0;
        m_pendingRemovals.clear();
        if (refusal) throw *refusal;
    }

private:
    // The runtime's last error for this identifier, as the error that reports it: "NAME: TEXT
    // (error N)" with the runtime's code. Codes 0, 124 and 145 (no data) carry no text. When
    // even the question for the error is refused, that refusal is reported instead.
    velto_gateway::Error Refusal() {
        int code = 0;
        std::wstring message;
        const bool answered = m_gateway->query_last_error(code, message);
        if (answered && (code == 0 || code == velto_codes::OutsideDomain ||
                         code == velto_codes::NoMoreValues)) {
            return velto_gateway::Error(code, "");
        }
        return Refusal(code, message + L" (error " + std::to_wstring(code) + L")");
    }

    // A refusal for this identifier with code and the text that follows its name.
    velto_gateway::Error Refusal(int code, const std::wstring& text) {
        return velto_gateway::Error(code, velto_gateway::printable_utf8(Name() + L": " + text, ""));
    }

    [[noreturn]] void Refused() { throw Refusal(); }

    struct BlockReturner {
        void operator()(ArrayData* data) const { ArrayData::GetOrReleaseArrayData(data); }
    };

    bool IsSimpleSet() const {
        const int type = Type();
        return type == velto_codes::RootSet || type == velto_codes::Subset ||
               type == velto_codes::Index;
    }

    bool EndReading() {
        m_read = -1;
        return false;
    }

    // Takes the handler's buffer block on first use.
    void TakeBlock() {
        if (!m_data) m_data.reset(ArrayData::GetOrReleaseArrayData(nullptr));
    }

    int* SlotTuple(int slot) { return m_data->m_tuples + static_cast<size_t>(slot) * Dimension(); }

    // The value of a scalar into value; a refusal raises.
    void ScalarValue(VeltoVariant& value) {
        VeltoValueExt* slot = value.resetAsValue();
        if (m_isChar) {
            std::wstring whole;
            if (RetrieveWholeText(nullptr, value.StringSize(), whole) != 1) Refused();
            StoreText(value, whole);
            return;
        }
        if (m_gateway->try_ValueRetrieveN(GetHandle(), nullptr, &slot->VeltoVal) == 0) Refused();
        WidenIntegers(slot, 1);
    }

    // Loads the next batch into the slots; false at the end of the data. A refused call is the
    // end of the data only when its code says so (145 or 124); any other refusal raises.
    bool LoadBatch(int* searchTuple) {
        VeltoValue* values = &m_data->m_values[0].VeltoVal;
        m_next = 0;
        int status = 0;
        if (searchTuple != nullptr) {
            status = m_gateway->try_ValueResetHandle(GetHandle());
            std::copy_n(searchTuple, Dimension(), m_data->m_tuples);
            ResetValues(1);
            m_read = 1;
            if (status != 0) {
                status = m_gateway->try_ValueSearchN(GetHandle(), m_data->m_tuples, values);
            }
        } else {
            m_read = m_setReadSize;
            m_setReadSize = std::min(2 * m_setReadSize, m_realReadSize);
            ResetValues(m_read);
            status = m_gateway->try_ValueNextMultiN(GetHandle(), &m_read, m_data->m_tuples, values);
        }
        if (status != 0 && m_read > 0) {
            WidenIntegers(m_data->m_values, m_read);
            return true;
        }
        // An empty batch delivered with success is the end of the data: nothing to ask.
        if (status != 0) return false;
        const velto_gateway::Error refusal = Refusal();
        if (refusal.code() == 0) {
            throw Refusal(0, L"the runtime refused to read without giving a reason");
        }
        if (!refusal.message().empty()) throw refusal;
        return false;
    }

    // Puts the text of a read slot into value whole: a text longer than the slot (the runtime
    // reports its full length) is fetched again into a buffer of that length.
    bool CopyWholeText(VeltoVariant& value, int slot) {
        const VeltoString& text = m_data->m_values[slot].VeltoVal.String;
        if (text.Length <= m_realStrSize) {
            StoreText(value,
                      std::wstring_view(
                          text.buf, text.buf != nullptr ? wcsnlen(text.buf, m_realStrSize) : 0));
            return true;
        }
        std::wstring whole;
        const int read = RetrieveWholeText(SlotTuple(slot), text.Length, whole);
        if (read == 0) {
            const velto_gateway::Error refusal = Refusal();
            if (!refusal.message().empty()) throw refusal;
        }
        if (read != 1) throw Refusal(0, L"a long text could not be read whole");
        StoreText(value, whole);
        return true;
    }

    // Puts a whole text into value; raises when value's buffer is a caller's one too small.
    void StoreText(VeltoVariant& value, std::wstring_view text) {
        try {
            value.setAsText(text);
        } catch (const std::length_error& e) {
            throw Refusal(0, ___convert(std::string(e.what())));
        }
    }

    // The text at tuple (null for a scalar), read into a buffer grown to its reported length:
    // 1 when read, 0 when refused, -1 when it kept growing.
    int RetrieveWholeText(int* tuple, int capacity, std::wstring& whole) {
        return velto_gateway::read_whole_text(whole, capacity, [this, tuple](VeltoString& record) {
            VeltoValueExt cell{};
            cell.VeltoVal.String = record;
            const int status = m_gateway->try_ValueRetrieveN(GetHandle(), tuple, &cell.VeltoVal);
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
    void AssignLongText(int* tuple, const VeltoValueExt& val) {
        Commit();
        VeltoValueExt whole = val;
        whole.VeltoVal.String.Length = static_cast<int>(TextLength(val)) + 1;
        if (m_gateway->try_ValueAssignMultiN(GetHandle(), 1, tuple, &whole.VeltoVal) == 0) {
            Refused();
        }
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

    velto_gateway::Gateway* m_gateway;
    VeltoHandle m_handle;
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
    // Set elements whose removal (membership 0) waits in the value batch.
    std::unordered_set<int> m_pendingRemovals;

public:
    VeltoVariant m_value;
};
