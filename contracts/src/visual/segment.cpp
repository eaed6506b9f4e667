#include "zo_contracts/visual/segment.hpp"

namespace zo_contracts::visual {
namespace {

// The segment's own keys, read first; everything else is set aside for the window output.
struct SegmentHead {
  std::string id;
  analysis::TimeRange range;
  std::optional<std::string> search_terms;
};
ZO_RECORD(SegmentHead, ZO_F(id), ZO_F(range), ZO_F(search_terms).def())
ZO_RECORD_DEFINE(SegmentHead)

}  // namespace
}  // namespace zo_contracts::visual

namespace zo_contracts::json {

void Custom<visual::VisualSegment>::read(In& in, const Value& v, visual::VisualSegment& out) {
  if (!v.is_object()) in.invalid_type(v, "struct VisualSegment");
  visual::SegmentHead head;
  Object rest;
  in.read_record(zo_record(static_cast<const visual::SegmentHead*>(nullptr)), v, &head, &rest);
  // The set-aside keys keep their order and repeats, so a repeated output key still fails. They
  // are read as buffered content whatever the segment came from, so the three sources agree.
  const RecordDesc& output = zo_record(static_cast<const visual::VisualWindowOutput*>(nullptr));
  const Value kept(std::move(rest));
  if (in.src() == Src::content) {
    in.read_record(output, kept, &out.output);
  } else {
    detail::Ctx ctx;
    In content(Src::content, ctx);
    content.read_record(output, kept, &out.output);
  }
  out.id = std::move(head.id);
  out.range = head.range;
  out.search_terms = std::move(head.search_terms);
}

void Custom<visual::VisualSegment>::write(Writer& w, const visual::VisualSegment& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("range", s.range);
  w.member("title", s.output.title);
  w.member("description", s.output.description);
  w.member("claims", s.output.claims);
  w.member("uncertainties", s.output.uncertainties);
  w.member("scene", s.output.scene);
  if (s.search_terms) w.member("search_terms", *s.search_terms);
  w.end_object();
}

}  // namespace zo_contracts::json
