/*
 * Exercises the in-memory file services end to end: a missing file fails to open, a write-only
 * handle creates and fills it, and a read-only handle then reads it back at explicit offsets,
 * checking the reported size, a short read, end of file and a host lookup that differs only in
 * case.
 */
#include <gtest/gtest.h>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"

namespace {

using namespace kernel_test;

using FileTest = KernelTest;

TEST_F(FileTest, CreateWriteReadAndQuerySize) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\SystemRoot\\image.bin");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE file;
  // Nothing has been created yet, so FILE_OPEN must fail.
  EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // FILE_SUPERSEDE creates the file; this handle carries GENERIC_WRITE only.
  ASSERT_EQ(ZwCreateFile(&file, GENERIC_WRITE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                         FILE_SUPERSEDE, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  UCHAR data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, data, 10, nullptr, nullptr), STATUS_SUCCESS);
  UCHAR back[16];
  // A handle opened only for writing cannot read back what it wrote, because CanRead ignores
  // GENERIC_WRITE.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, back, 4, nullptr, nullptr),
            STATUS_ACCESS_DENIED);
  ZwClose(file);
  ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info;
  EXPECT_EQ(ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, 10);
  LARGE_INTEGER offset;
  offset.QuadPart = 6;
  // Ten bytes at offset 6 with room for 16 leaves 4 to copy, starting with the seventh value, 7.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, back, 16, &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 4u);  // short read: the caller must look
  EXPECT_EQ(back[0], 7);
  offset.QuadPart = 10;
  // An offset equal to the size is already past the data.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, back, 1, &offset, nullptr), STATUS_END_OF_FILE);
  ZwClose(file);
  // The host lookup differs in case from the kernel path and still finds the file, because both go
  // through FileKey.
  EXPECT_EQ(World().GetFile("\\systemroot\\IMAGE.bin")->size(), 10u);
}

}  // namespace
