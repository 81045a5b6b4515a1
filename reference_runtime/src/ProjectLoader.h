// Reads a project file (JSON) into a new model.
#pragma once

#include <memory>
#include <string>

#include "Model.h"

namespace velto_reference {

struct ProjectOptions {
    bool loadData = true;  // --no-data: the model without the data of sets and identifiers
};

// Splits a project command line into the project file and the options. Words are separated by
// blanks; double quotes group a word that holds blanks.
std::wstring parseCommandLine(const std::wstring& commandLine, ProjectOptions& options);

// Throws EngineError naming the file and, where it applies, the node. The model's node handles
// start at firstNodeHandle.
std::unique_ptr<Model> loadProject(const std::wstring& path, const ProjectOptions& options,
                                   int firstNodeHandle);

}  // namespace velto_reference
