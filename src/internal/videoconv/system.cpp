/*
 * Joins ConvertWith to OpenLibavSource and offers the result both as a free function and through a
 * stateless Converter object that forwards its calls.
 */
#include "internal/videoconv/decision.h"
#include "internal/videoconv/libav_source.h"

namespace orvy::videoconv {

Status Convert(const CancelPtr& cancel, const std::string& src, const std::string& dst, const Progress& progress) {
  return ConvertWith(OpenLibavSource, cancel, src, dst, progress);
}

namespace {

class SystemConverterImpl final : public Converter {
 public:
  // The qualifier picks the free function; the bare name would find this member and recurse.
  Result<bool> NeedsConversion(const std::string& path) override { return videoconv::NeedsConversion(path); }
  Status Convert(const CancelPtr& cancel, const std::string& src, const std::string& dst,
                 const Progress& progress) override {
    return videoconv::Convert(cancel, src, dst, progress);
  }
};

}  // namespace

std::shared_ptr<Converter> SystemConverter() { return std::make_shared<SystemConverterImpl>(); }

}  // namespace orvy::videoconv
