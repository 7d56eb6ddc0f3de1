// cmdlib: the tool library shared by every lumpstat edition.
//
// Every function that can fail ends the run through Error; none returns an
// error code. File names are NUL-terminated byte strings and '/' is the only
// directory separator these helpers know.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- Core helpers -------------------------------------------------------

// The line Error prints before every message.
inline constexpr char errorbanner[] = "************ ERROR ************\n";

// Prints the error banner, the formatted message and a newline on standard
// output, then ends the process with exit status 1. Never returns. (Built
// with CMDLIB_ERROR_THROWS, it throws CmdlibError with the message instead.)
[[noreturn]] void Error(const char *error, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Opens a file for binary reading, positioned at its start.
// Fails through Error with "Error opening %s: %s" and the system's reason.
FILE *SafeOpenRead(const char *filename);

// Reads exactly count bytes into buffer.
// Fails through Error with "File read failure" on a short read or a
// negative count.
void SafeRead(FILE *f, void *buffer, int32_t count);

// Returns the length of an open, seekable file; its position is unchanged.
// Fails through Error with "filelength: file length cannot be measured"
// when it cannot be measured or exceeds int32.
int32_t filelength(FILE *f);

// Allocates the heap block LoadFile reads a file of size - 1 bytes into;
// free releases it. Returns null when there is no memory for it.
void *AllocFileBuffer(size_t size);

// Sets the heap up for a run that loads one file after another, so that
// each reuses the pages of the buffer before it. Call it once, before the
// first load; it never fails.
void KeepFileBuffersInHeap();

// Reads a whole regular file into one heap buffer of length + 1 bytes whose
// last byte is 0; stores the buffer in *bufferptr (caller frees) and returns
// the length. Anything but a regular file is refused by its name, unopened;
// the open never blocks (a file under another process's lease is waited for
// until the holder gives it back), and the open descriptor is checked to
// hold a regular file, whose size there is the length read (so a file
// swapped in after the look is refused too). Fails through Error with
// "Error opening %s: %s", "LoadFile: %s is not a regular file", "LoadFile:
// %s is too large (%llu bytes, at most %i)", "LoadFile: Couldn't malloc %i
// bytes" or "File read failure" (a read that fails, or fewer bytes than the
// length; and, for a file a walk found, scanhost.h's ExpectNextOpen, "Error
// opening %s: changed during the scan").
int32_t LoadFile(const char *filename, void **bufferptr);

// LoadFile's open: opens a regular file for reading and returns its
// descriptor (CloseFile in platform.h closes it), storing its length as
// measured on the descriptor; reads nothing. Fails through Error with
// LoadFile's messages for the open, the look and the length.
int OpenRegularRead(const char *filename, int32_t *length);

// True when the name has an extension of its own: a '.' after its last '/'
// that is not the name's first character.
bool HasExtension(const char *path);

// Appends extension (with its leading dot) unless the name has one already.
// The caller's buffer must have room for the appended extension.
void DefaultExtension(char *path, const char *extension);

// ---- Byte order ---------------------------------------------------------
// Files are little-endian. Each function converts between file order (the
// one in its name) and host order, in either direction. Floats are converted
// through their stored bytes, never as numbers. A float passed or returned
// by value may still move through a floating-point register, which on some
// hosts (32-bit x86) turns a signalling NaN quiet: code that must keep every
// bit of a stored float converts its 32-bit word with LittleLong instead.

constexpr uint16_t ByteSwap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint32_t ByteSwap32(uint32_t v)
{
    return (v << 24) | ((v << 8) & 0x00ff0000u) | ((v >> 8) & 0x0000ff00u) | (v >> 24);
}

constexpr bool host_little_endian = std::endian::native == std::endian::little;
static_assert(host_little_endian || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

constexpr int16_t SwapShortIf(bool swap, int16_t v)
{
    return swap ? static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(v))) : v;
}
constexpr int32_t SwapLongIf(bool swap, int32_t v)
{
    return swap ? static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(v))) : v;
}
inline float SwapFloatIf(bool swap, float v)
{
    if (!swap)
        return v;
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits = ByteSwap32(bits);
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

// Code built with CMDLIB_FORCE_SWAP (a test-only twin of the BSP module)
// reads and writes files in the opposite of the host's byte order: its
// Little* functions reverse bytes on every host and its Big* functions none,
// so that a little-endian host runs the conversions a big-endian one needs.
// Its functions are in a namespace of their own, so that they are never
// taken for the ordinary ones when a program carries both.
#ifdef CMDLIB_FORCE_SWAP
inline namespace byteorder_swapped {
constexpr bool little_swaps = true;
#else
inline namespace byteorder_host {
constexpr bool little_swaps = !host_little_endian;
#endif

constexpr int16_t LittleShort(int16_t l) { return SwapShortIf(little_swaps, l); }
constexpr int16_t BigShort(int16_t l) { return SwapShortIf(!little_swaps, l); }
constexpr int32_t LittleLong(int32_t l) { return SwapLongIf(little_swaps, l); }
constexpr int32_t BigLong(int32_t l) { return SwapLongIf(!little_swaps, l); }
inline float LittleFloat(float l) { return SwapFloatIf(little_swaps, l); }
inline float BigFloat(float l) { return SwapFloatIf(!little_swaps, l); }

}  // namespace byteorder_swapped or byteorder_host

// ---- Write-side file helpers ---------------------------------------------

// Creates or truncates a file for binary writing.
// Fails through Error with "Error opening %s: %s" and the system's reason.
FILE *SafeOpenWrite(const char *filename);

// Writes exactly count bytes from buffer.
// Fails through Error with "File write failure" on a short write or a
// negative count.
void SafeWrite(FILE *f, const void *buffer, int32_t count);

// Flushes and closes a stream opened for writing.
// Fails through Error with "File write failure" when either step fails.
void SafeClose(FILE *f);

// Writes count bytes from buffer as the whole content of the named file.
// Fails through Error with "Error opening %s: %s" or "File write failure".
void SaveFile(const char *filename, const void *buffer, int32_t count);

// ---- File-name helpers ----------------------------------------------------
// Each writes into the caller's buffer, which must hold the result; none
// allocates or fails. An empty path stays empty or gives an empty result.

// Prefixes basepath (which carries its own trailing '/') unless path is absolute.
void DefaultPath(char *path, const char *basepath);
// Cuts the last component and the '/' before it.
void StripFilename(char *path);
// Cuts the extension and its dot, unless the scan meets a '/' first.
void StripExtension(char *path);
// Copies the directory part, with its trailing '/'.
void ExtractFilePath(const char *path, char *dest);
// Copies the last component up to its first dot.
void ExtractFileBase(const char *path, char *dest);
// Copies the text after the last dot.
void ExtractFileExtension(const char *path, char *dest);

// ---- Text scanning and argument helpers ------------------------------------

constexpr int32_t MAX_TOKEN = 1024;
extern char com_token[MAX_TOKEN];  // the last token COM_Parse read
extern bool com_eof;               // set once COM_Parse runs out of text

extern int myargc;  // searched by CheckParm; a program that wants it sets both
extern char **myargv;

// Reads one token of brace-structured text into com_token and returns the
// position after it, or null (setting com_eof) at the end of the text.
// A token longer than com_token holds is cut, but consumed whole.
const char *COM_Parse(const char *data);

// 0 when the strings are equal within n characters, ignoring ASCII case; -1
// otherwise. A negative n compares to the end.
int Q_strncasecmp(const char *s1, const char *s2, int32_t n);
int Q_strcasecmp(const char *s1, const char *s2);

// In-place ASCII case conversion; returns its argument.
char *strupr(char *in);
char *strlower(char *in);

// Index in myargv (from 1) of the first case-insensitive match, or 0.
int CheckParm(const char *check);

// Parses hexadecimal digits in 32 bits. Fails through Error with
// "Bad hex number: %s" on any other character.
int32_t ParseHex(const char *hex);
// Parses "$hex", "0xhex" or a leading decimal integer, clamped to int32.
// Fails through Error with "Bad hex number: %s" after a hex prefix.
int32_t ParseNum(const char *str);

// The calendar clock in whole seconds.
double I_FloatTime();
