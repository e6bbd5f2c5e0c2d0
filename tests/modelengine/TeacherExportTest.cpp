// The training tool's exporter against the engine: a small model that
// PyTorch exported, with the scores PyTorch computed from that same file,
// scored again by the engine with each instruction set. A developer checks
// a fresh export the same way: check_teacher_export.py writes the model
// and its scores, and VEXO_TEACHER_EXPORT_MODEL and
// VEXO_TEACHER_EXPORT_CHECK point this test at them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kit/TeacherReferenceScores.h"
#include "vexo_modelengine.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

fs::path teacherPathFromEnvironment(const char* variable, const fs::path& otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr ? fs::path(value) : otherwise;
}

TEST(TeacherExportTest, EngineScoresTheExportAsPyTorchDid) {
  const fs::path fixture = fs::path(VEXO_TEST_DATA_DIR) / "modelengine";
  const fs::path model = teacherPathFromEnvironment("VEXO_TEACHER_EXPORT_MODEL", fixture / "teacher-export.bin");
  const fs::path scores = teacherPathFromEnvironment("VEXO_TEACHER_EXPORT_CHECK", fixture / "teacher-export.json");
  for (const VexoKernelIsa isa : {VEXO_ISA_SCALAR, VEXO_ISA_AVX2, VEXO_ISA_AVX512}) {
    SCOPED_TRACE(isa);
    vexo_set_kernel_isa(isa);
    test::expectTeacherMatchesReference(model, scores);
  }
  vexo_set_kernel_isa(VEXO_ISA_AVX512);
}

}  // namespace
}  // namespace vexo
