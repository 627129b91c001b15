// The stored layout of a bank's records: sample records and scene maps with
// their image blocks (bare or structured), written into reserved space and
// read in place, and the small row-column records of the settings.
#include "BankLayout.hpp"

#include <cstring>

namespace ORK710_NS::BankLayout {

using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;

uint64_t SampleId(const MDB_val& key) {
    uint64_t id = 0;
    // The key bytes may lie unaligned in LMDB's page, so they are copied out instead of read
    // through a cast pointer. Any other key size gives 0, which a caller cannot tell from a real
    // id 0.
    if (key.mv_size == sizeof(id)) {
        std::memcpy(&id, key.mv_data, sizeof(id));
    }
    return id;
}

// A view over a stored value, read in place.
BytesBuffer ViewOf(const MDB_val& value) {
    // The view borrows LMDB's memory, so it holds no longer than the transaction, and in a write
    // transaction no longer than the next write. The size must fit 32 signed bits; ReserveSample
    // keeps its samples under that.
    return BytesBuffer(static_cast<uint8_t*>(value.mv_data), static_cast<int32_t>(value.mv_size), 2, true);
}

// ---- raw writers for reserved space (the record encoding, big-endian) ----

uint8_t* PutI32(uint8_t* p, uint32_t value) {
    // Most significant byte first: 258 becomes 00 00 01 02. There is no bounds check, so the space
    // must have been reserved for it; the returned pointer lets the writers be chained.
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    return p + 4;
}

// Takes three bytes, the type and then the id, high byte first: id 3 ends in 00 03.
uint8_t* PutHeader(uint8_t* p, TType type, int16_t id) {
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8);
    p[2] = static_cast<uint8_t>(id);
    return p + 3;
}

uint8_t* PutI32Field(uint8_t* p, int16_t id, uint32_t value) { return PutI32(PutHeader(p, TType::I32, id), value); }

// The added constant has to cover what the head and tail writers put around the pixels: 8 bytes in
// the bare form, 22 in the structured one.
size_t ImageBlockSize(uint64_t pixels, bool structured) {
    return pixels + (structured ? BankRecordSizes::MapStructured : BankRecordSizes::MapBare);
}

// Writes the image block's header; the pixels come next. After them the
// structured form needs its end byte (TailOfImageBlock).
uint8_t* PutImageBlockHead(uint8_t* p, uint64_t rows, uint64_t columns, bool structured) {
    // Narrowed to 32 bits, so the caller must keep rows * columns + 4 within INT32_MAX; the reader
    // takes the length as a signed number.
    const uint32_t pixels = static_cast<uint32_t>(rows * columns);
    if (!structured) {
        // The bare length counts the four bytes of the row count too: 10 rows of 20 columns store
        // 204, then 10. The column count is not stored; ReadImageBlock derives it.
        return PutI32(PutI32(p, pixels + 4), static_cast<uint32_t>(rows));
    }
    // Both dimensions must precede the pixels, since ReadImageBlock refuses field 3 until it knows
    // them.
    p = PutI32Field(p, 1, static_cast<uint32_t>(columns));
    p = PutI32Field(p, 2, static_cast<uint32_t>(rows));
    return PutI32(PutHeader(p, TType::String, 3), pixels);
}

uint8_t* PutImageBlockTail(uint8_t* p, bool structured) {
    if (structured) {
        *p++ = 0;
    }
    return p;
}

// The image over pixels (borrowed) or a copy of them.
SharedPtr<ImageHandler> ImageOver(uint8_t* pixels, int64_t rows, int64_t columns, bool copy) {
    ImageGeometry geometry;
    geometry.lineLength = columns;
    geometry.lines = rows;
    if (!copy) {
        SharedPtr<ImageHandler> view = MakeShared<ImageHandler>(geometry, pixels, 2);
        // An unusable image is turned into an empty pointer, so callers need to test the pointer
        // alone.
        return view && view->IsUsable() ? view : SharedPtr<ImageHandler>();
    }
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    if (!image || !image->IsUsable()) {
        return SharedPtr<ImageHandler>();
    }
    // One block copy, which counts on the lines lying back to back without padding.
    std::memcpy(image->UnderlyingBuffer(), pixels, static_cast<size_t>(rows * columns));
    return image;
}

// Reads an image block at position; the pixels must lie inside the value.
bool ReadImageBlock(const BytesBuffer& in, uint64_t& position, bool structured, bool copy,
                    SharedPtr<ImageHandler>& image) {
    int32_t rows = 0;
    int32_t columns = 0;
    if (!structured) {
        int32_t length = 0;
        // A length of 4 would mean no pixels. Checking rows here also keeps zero out of the
        // division below.
        if (!in.ReadI32(position, length) || !in.ReadI32(position, rows) || rows <= 0 || length <= 4) {
            return false;
        }
        columns = (length - 4) / rows;
        // Refuses a length that is no whole number of lines: 204 with 10 rows gives 20 columns,
        // but 205 leaves 201 bytes, and 20 * 10 is not 201.
        if (static_cast<int64_t>(columns) * rows != length - 4) {
            return false;
        }
    } else {
        bool pixelsRead = false;
        for (;;) {
            FieldHeader header;
            if (!in.ReadFieldBegin(position, header)) {
                return false;
            }
            if (header.type == 0) {
                // The end byte is good only after the pixels; a block that stops before field 3
                // fails.
                return pixelsRead;
            }
            // Once the pixels are read, a repeated field 1, 2 or 3 falls through to Skip, so it
            // can neither change the dimensions nor replace the image.
            if (header.id == 1 && !pixelsRead) {
                if (!in.ReadI32(position, columns)) {
                    return false;
                }
            } else if (header.id == 2 && !pixelsRead) {
                if (!in.ReadI32(position, rows)) {
                    return false;
                }
            } else if (header.id == 3 && !pixelsRead) {
                int32_t count = 0;
                if (rows <= 0 || columns <= 0 || !in.ReadI32(position, count) ||
                    static_cast<int64_t>(count) != static_cast<int64_t>(rows) * columns) {
                    return false;
                }
                // ImageOver gets no end of the value to check against, so the range must be proved
                // here, before the image is made.
                if (position + static_cast<uint64_t>(count) > static_cast<uint64_t>(in.Count())) {
                    return false;
                }
                image = ImageOver(in.UnderlyingBuffer() + position, rows, columns, copy);
                position += static_cast<uint64_t>(count);
                pixelsRead = static_cast<bool>(image);
                if (!pixelsRead) {
                    return false;
                }
            } else if (!in.Skip(position, header.type)) {
                return false;
            }
        }
    }
    // Reached by the bare form alone; the structured loop returns from inside.
    const uint64_t pixels = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
    if (position + pixels > static_cast<uint64_t>(in.Count())) {
        return false;
    }
    image = ImageOver(in.UnderlyingBuffer() + position, rows, columns, copy);
    position += pixels;
    return static_cast<bool>(image);
}

// Decodes a sample record: fields 1 to 3, other ids skipped.
bool ReadSampleRecord(const MDB_val& value, bool structured, bool copy, BankSample& sample) {
    const BytesBuffer in = ViewOf(value);
    uint64_t position = 0;
    bool label = false;
    bool anchor = false;
    bool image = false;
    // The callback answers 1 for a field it has read, -1 for a failed read and 0 for an id it does
    // not handle. It moves the same position that the walk uses.
    const bool walked = Records::Fields(in, position, [&](const FieldHeader& h) {
        switch (h.id) {
            case 1:
                label = in.ReadI32(position, sample.labelId);
                return label ? 1 : -1;
            case 2: {
                int32_t first = 0;
                int32_t second = 0;
                anchor = Records::Fields(in, position, [&](const FieldHeader& f) {
                    if (f.id == 1) {
                        return in.ReadI32(position, first) ? 1 : -1;
                    }
                    if (f.id == 2) {
                        return in.ReadI32(position, second) ? 1 : -1;
                    }
                    return 0;
                });
                // A row or column missing from the struct stays 0.
                sample.trainAnchor = RowColumn{static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
                return anchor ? 1 : -1;
            }
            case 3:
                image = ReadImageBlock(in, position, structured, copy, sample.image);
                return image ? 1 : -1;
            default:
                return 0;
        }
    });
    // All three fields are required. On false the sample may be partly filled, so decode into a
    // spare one, as RemoveSample does.
    return walked && label && anchor && image;
}

bool RowColumnRecord(BytesBuffer& out, const RowColumn& value) {
    return Records::I32Field(out, 1, static_cast<int32_t>(value.row)) &&
           Records::I32Field(out, 2, static_cast<int32_t>(value.column)) && out.WriteFieldStop();
}

bool ReadRowColumn(const BytesBuffer& in, RowColumn& value) {
    uint64_t position = 0;
    int32_t first = 0;
    int32_t second = 0;
    const bool read = Records::Fields(in, position, [&](const FieldHeader& h) {
        if (h.id == 1) {
            return in.ReadI32(position, first) ? 1 : -1;
        }
        if (h.id == 2) {
            return in.ReadI32(position, second) ? 1 : -1;
        }
        return 0;
    });
    // Set even when the walk failed, so the caller must go by the result.
    value = RowColumn{static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
    return read;
}

bool ReadNameRecord(const BytesBuffer& in, std::string& text) {
    uint64_t position = 0;
    return Records::Fields(in, position, [&](const FieldHeader& h) {
        return h.id == 1 ? (in.ReadBinary(position, text) ? 1 : -1) : 0;
    });
}

bool ReadBareString(const BytesBuffer& in, std::string& text) {
    uint64_t position = 0;
    // No field header and no end byte surround this string; it mirrors the plain WriteBinary of
    // SetUnclassifiedName and SetUnknownName.
    return in.ReadBinary(position, text);
}

}  // namespace ORK710_NS::BankLayout
