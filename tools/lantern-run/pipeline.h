// tools/lantern-run/pipeline.h — lantern-run's whole-pipeline mode: a vertex
// and a pixel program drawn over vertices given in a case file, by the
// device's own drawing code, with pixels read back and checked
// (docs/shader-runner.md, "Whole-pipeline cases").
#ifndef LANTERN_TOOLS_LANTERN_RUN_PIPELINE_H
#define LANTERN_TOOLS_LANTERN_RUN_PIPELINE_H

#include <memory>
#include <string>
#include <string_view>

namespace lantern::shader {
class PreparedProgram;
}

namespace lantern::run {

// Draws the cases of `cases` with these programs (nullptr: Lantern's built-in
// shading for that stage). Appends a line per probe to `output` (`probe X Y =
// 0xAARRGGBB`) and one per failed expectation; `failed` counts those. Returns
// false with `error` = "line N: what" on a line it cannot read.
// The programs `none` stands for: Direct3D 9's fixed-function stages as far
// as the case file reaches them. Vertex: identity transforms and lighting off,
// so the position is clip space, the vertex colour the diffuse colour and uv
// texture coordinate set 0. Pixel: no texture stage bound, so the colour is
// the interpolated diffuse colour. `what` says why on failure (nullptr).
std::shared_ptr<const shader::PreparedProgram> FixedFunctionProgram(bool vertex, std::string& what);

bool RunPipelineCases(std::shared_ptr<const shader::PreparedProgram> vertexProgram,
                      std::shared_ptr<const shader::PreparedProgram> pixelProgram, std::string_view cases,
                      std::string& output, int& failed, std::string& error);

}  // namespace lantern::run

#endif  // LANTERN_TOOLS_LANTERN_RUN_PIPELINE_H
