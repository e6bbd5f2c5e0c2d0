// How every model record comes out of its file: the length checked before
// anything is mapped, the header checked in the mapping, then a zeroed record
// that owns the mapping and is built from the checked header. A failure at
// any step leaves nothing open, mapped or allocated. The record types share
// `map` and `map_length`; one with a `buffers` allocation has it freed too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "ModelFile.h"

namespace vexo::modelfile {

// One file format's steps. The header is parsed once, into `Header`: the
// mapping is private but may still change under a file being rewritten, so
// the record is built from the values that were checked, never from a second
// read.
template <typename Model, typename Header>
struct MappedFormat {
  // Whether a file of this length can be the format; a refused file is never mapped.
  bool (*lengthAccepted)(size_t length);
  // Parses and checks the header at the start of the mapping; false refuses the file.
  bool (*readHeader)(const uint8_t* map, size_t length, Header* header);
  // Fills the zeroed record (map and map_length already set): the body's
  // views, tables and working memory. False refuses the file; the record is
  // then freed whatever it holds.
  bool (*build)(Model* model, const Header& header);
};

// Unmaps and frees a record; frees its `buffers` first when it has them. Null
// is ignored.
template <typename Model>
void freeMappedModel(Model* model) {
  if (model == nullptr) return;
  if constexpr (requires { model->buffers; }) std::free(model->buffers);
  unmap(model->map, model->map_length);
  std::free(model);
}

// Loads `path` as `format`. Returns a record owned by the caller (free with
// freeMappedModel) or null for a null path, a file that cannot be opened or
// mapped, a file the format refuses, or exhausted memory.
template <typename Model, typename Header>
Model* loadMappedModel(const char* path, const MappedFormat<Model, Header>& format) {
  if (path == nullptr) return nullptr;
  size_t length = 0;
  const int fd = openWithLength(path, &length);
  if (fd < 0) return nullptr;
  if (!format.lengthAccepted(length)) {
    ::close(fd);
    return nullptr;
  }
  const uint8_t* map = mapAndClose(fd, length);
  if (map == nullptr) return nullptr;
  Header header{};
  if (!format.readHeader(map, length, &header)) {
    unmap(map, length);
    return nullptr;
  }
  auto* model = static_cast<Model*>(std::calloc(1, sizeof(Model)));
  if (model == nullptr) {
    unmap(map, length);
    return nullptr;
  }
  model->map = map;
  model->map_length = length;
  if (!format.build(model, header)) {
    freeMappedModel(model);
    return nullptr;
  }
  return model;
}

// One working area of a model: where its start goes and how many floats it holds.
struct ScratchArea {
  float** start;
  size_t floats;
};

// One zero-filled allocation cut into `areas` in order, so a failure has
// exactly one thing to undo. Returns it (the caller frees it with std::free)
// and its size in *totalFloats, or null when memory is exhausted (nothing is
// then set).
float* allocateScratch(std::initializer_list<ScratchArea> areas, size_t* totalFloats);

}  // namespace vexo::modelfile
