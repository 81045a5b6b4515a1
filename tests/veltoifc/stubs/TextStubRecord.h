// What the text stub runtimes remember of the calls they receive and what
// they answer, shared with the tests through the exported TextStubRecordOf().
#pragma once

#include <string>
#include <vector>

struct TextStubRecord {
    std::string lastEntry;  // exported name of the entry point called last
    int calls = 0;
    // Text arguments of the last call in the entry point's own code units
    // (bytes or wide characters); a null text is recorded in nullArgs.
    std::vector<std::string> narrowArgs;
    std::vector<std::wstring> wideArgs;
    std::vector<bool> nullArgs;
    std::vector<int> lengths;       // Length of the value records received
    const void* pointer = nullptr;  // value records of the last call
    // The text the output entries hand out, in each width.
    std::string narrowAnswer;
    std::wstring wideAnswer;
    int answers = 1;          // records ValueNextMulti delivers at most
    bool answerNull = false;  // error-queue accessors return null
};

using TextStubRecordOfFunction = TextStubRecord* (*)();
