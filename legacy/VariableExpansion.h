#pragma once
// Expansion of references "${name}" in a text over definitions written as "${name}=value"
// (the form MacroArgList writes). A reference matches the first definition that begins with
// the whole reference, braces included, followed by "="; the value is the rest of that
// definition. A reference without a match expands to nothing; a "${" without a closing "}"
// and everything after it is copied unchanged.
//
// Not synchronised; reentrant. Nothing throws: a failed allocation answers false.

#include <string>

#include "legacy/CArray.h"

// Expands `text` into `out` over definitions joined as one escaped list ('|' between them,
// '\' escaping, as MacroArgList::GetText writes them). False for a null text or definitions,
// or when memory runs out.
bool ExpandVariables(std::string& out, const char* text, const char* definitions);
// The same over definitions given one by one; null entries are passed over.
bool ExpandVariablesFromList(std::string& out, const char* text,
                             const CArray<const char*, const char* const&>& definitions);
