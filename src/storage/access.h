// How a store uses the files of its directory.
//
// Only the writer of a directory (writer_lock.h) opens its stores for
// writing. Every other handle opens them read-only: it creates no file and
// repairs none, since what looks like a torn tail may be a record the writer
// is appending right now; such bytes are simply not read.
#pragma once

namespace cdw_storage {

enum class Access { ReadWrite, ReadOnly };

}  // namespace cdw_storage
