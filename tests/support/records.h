// The record layouts of the structured lumps as the tests see them: the
// width of every field, and a value for each field of each record whose
// bytes differ when reversed, so that a field left in file order, converted
// twice or converted at the wrong width reads as another number.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "bspfixture.h"

// The widths of a record's fields (4, 2 or 1 bytes), in order; none for the
// byte lumps.
std::vector<int> FieldWidths(int32_t lump);

// The value of one field of one record, as a number; a few floats hold NaNs
// whose every bit must survive.
uint32_t FieldValue(int32_t lump, int32_t record, int field, int width);

// Stores v at b[at] in width bytes, in the given byte order.
void PutField(Bytes &b, size_t at, uint32_t v, int width, std::endian order);

// count records of a lump holding their field values, in the given order.
Bytes RecordsInOrder(int32_t lump, int32_t count, std::endian order);

// Counts the fields of count records at store that do not hold their value
// in host order, naming the first one in first.
size_t FieldsNotInHostOrder(int32_t lump, const void *store, int32_t count, std::string &first);
