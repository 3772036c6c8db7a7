// SPDX-License-Identifier: Apache-2.0
// A site database opened for reading (export, report): refused when the
// file has other names (store.h, links_problem) or a schema the readers do
// not read, and opened so that reading leaves nothing beside it that a
// writer could not use later. SQLite makes the log and shared memory of a
// file in write-ahead mode on its first read, with the file's own mode, and
// a reader never removes them: beside a write-protected file they would be
// write-protected too, and a run would then refuse the database. So a file
// that is not writable, or whose folder is not, is read as immutable when
// it has no log to read (nothing is made beside it), and refused, saying how
// to fix it, when it has one that only a writer could fold in.
#pragma once

#include <string>

#include "devhost/store/sqlite_db.h"

namespace store {

// The open connection with a busy time-out of `busy_ms`; StoreError with
// the reason (without the path) when it is refused or cannot be read.
sqlite::Db open_for_reading(const std::string& path, int busy_ms);

}  // namespace store
