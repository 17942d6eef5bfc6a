// File-system helpers shared by the data-directory packages.
//
// Failures are plain errors worded like "mkdir /x/jobs: permission denied"
// (operation, path, the system's reason in lower case). A missing file is
// tagged kNotExist and an existing one kExist, so callers can tell them apart
// with encerr::Is without reading the text.
#ifndef MIRELO_STORAGE_FSUTIL_H_
#define MIRELO_STORAGE_FSUTIL_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::storage {

inline constexpr std::string_view kNotExist = "not_exist";
inline constexpr std::string_view kExist = "exist";

// The error for a failed system call on path with the given errno.
encerr::Error PathError(std::string_view op, std::string_view path, int err);

// Creates path and its missing parents with the permission bits mode
// (reduced by the file-creation mask). An existing directory is success; an
// existing non-directory is an error.
Status MkdirAll(const std::string& path, unsigned mode = 0750);

// Removes path and everything below it without following symbolic links.
// A path that does not exist is success.
Status RemoveAll(const std::string& path);

// Joins elements with "/" and cleans the result lexically: repeated
// separators and "." removed, ".." resolved against the element before it.
std::string CleanJoin(std::initializer_list<std::string_view> elems);

}  // namespace mirelo::storage

#endif  // MIRELO_STORAGE_FSUTIL_H_
