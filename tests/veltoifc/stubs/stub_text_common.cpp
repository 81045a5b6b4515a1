// The part of a text stub runtime that exists once per library: the record
// and the entry points that carry no text.
#include "TextStubRecord.h"

extern "C" TextStubRecord* TextStubRecordOf() {
    static TextStubRecord record;
    return &record;
}

extern "C" int VeltoAttributeType(int handle, int* type) {
    TextStubRecordOf()->lastEntry = "VeltoAttributeType";
    *type = handle;
    return 1;
}

// Wide text in every generation.
extern "C" int VeltoMeTypeFromName(const wchar_t* name) {
    TextStubRecord& record = *TextStubRecordOf();
    record.lastEntry = "VeltoMeTypeFromName";
    record.wideArgs = {name};
    return 1;
}
