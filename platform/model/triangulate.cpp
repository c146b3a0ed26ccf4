// model/triangulate.cpp — polygons to triangles without covering what they do not.
//
// Owns TriangulatePolygon. Real files hold concave polygons, polygons whose
// corners repeat or lie on a line, and faces with holes that boolean tools
// write as one polygon walking out to the hole and back along a doubled
// edge (a weakly simple polygon). Convex polygons of five corners or more
// are cut into a fan round their centre, so that the corners' normals blend
// evenly instead of along long diagonals from one corner; other polygons are
// clipped ear by ear, where an ear holds no part of the polygon's boundary.
#include <cmath>

#include "model/model_internal.h"

namespace lantern::model {
namespace {

double Cross(const Point2& o, const Point2& a, const Point2& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

class EarClipper {
 public:
  EarClipper(std::span<const Point2> p, double sign, double eps, TriangulateScratch& s, std::vector<uint32_t>& out)
      : p_(p), sign_(sign), eps_(eps), prev_(s.prev), next_(s.next), out_(out) {}

  void Run() {
    const uint32_t n = static_cast<uint32_t>(p_.size());
    prev_.resize(n);
    next_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      prev_[i] = (i + n - 1) % n;
      next_[i] = (i + 1) % n;
    }
    uint32_t left = n, i = 0, tried = 0;
    while (left > 3) {
      // A corner that turns straight back, or repeats its neighbour's place,
      // encloses nothing in the plane; its triangle is still kept: off the
      // plane (a bent polygon) it may fill a gap.
      if (IsSpike(i) || IsEar(i)) {
        out_.insert(out_.end(), {prev_[i], i, next_[i]});
        i = Remove(i);
        --left;
        tried = 0;
        continue;
      }
      i = next_[i];
      if (++tried < left) continue;
      // A whole round without an ear: the polygon crosses itself (or is
      // numerically ambiguous). Cut a corner on a straight line if there is
      // one, else the first convex corner, so that this always ends.
      uint32_t chosen = i, convex = UINT32_MAX;
      bool straight = false;
      for (uint32_t k = 0, j = i; k < left; ++k, j = next_[j]) {
        double turn = Cross(p_[prev_[j]], p_[j], p_[next_[j]]) * sign_;
        if (std::fabs(turn) <= eps_) {
          chosen = j;
          straight = true;
          break;
        }
        if (turn > 0 && convex == UINT32_MAX) convex = j;
      }
      if (!straight && convex != UINT32_MAX) chosen = convex;
      out_.insert(out_.end(), {prev_[chosen], chosen, next_[chosen]});
      i = Remove(chosen);
      --left;
      tried = 0;
    }
    out_.insert(out_.end(), {prev_[i], i, next_[i]});
  }

 private:
  uint32_t Remove(uint32_t i) {
    next_[prev_[i]] = next_[i];
    prev_[next_[i]] = prev_[i];
    return next_[i];
  }

  bool Same(uint32_t a, uint32_t b) const { return p_[a].x == p_[b].x && p_[a].y == p_[b].y; }

  bool IsSpike(uint32_t i) const {
    uint32_t a = prev_[i], c = next_[i];
    if (Same(a, i) || Same(i, c)) return true;
    if (std::fabs(Cross(p_[a], p_[i], p_[c])) > eps_) return false;
    // On one line: a spike when both neighbours lie on the same side.
    return (p_[a].x - p_[i].x) * (p_[c].x - p_[i].x) + (p_[a].y - p_[i].y) * (p_[c].y - p_[i].y) > 0;
  }

  // Corner i with its neighbours is an ear when it turns the polygon's way
  // and no other corner lies in the triangle, nor on its edge with one of
  // its own edges running into it (a repeated corner of a doubled edge sits
  // on the triangle's corner: it counts only when the boundary enters).
  bool IsEar(uint32_t i) const {
    const uint32_t a = prev_[i], b = i, c = next_[i];
    const Point2 &pa = p_[a], &pb = p_[b], &pc = p_[c];
    if (Cross(pa, pb, pc) * sign_ <= eps_) return false;
    for (uint32_t j = next_[c]; j != a; j = next_[j]) {
      double o[3];
      if (!InClosed(pa, pb, pc, p_[j], o)) continue;
      if (o[0] > eps_ && o[1] > eps_ && o[2] > eps_) return false;
      if (Enters(pa, pb, pc, o, p_[prev_[j]]) || Enters(pa, pb, pc, o, p_[next_[j]])) return false;
    }
    return true;
  }

  bool InClosed(const Point2& a, const Point2& b, const Point2& c, const Point2& q, double* o) const {
    o[0] = Cross(a, b, q) * sign_;
    o[1] = Cross(b, c, q) * sign_;
    o[2] = Cross(c, a, q) * sign_;
    return o[0] >= -eps_ && o[1] >= -eps_ && o[2] >= -eps_;
  }

  // From a corner on the triangle's boundary (its side values `o`), does the
  // edge towards `q` run into the triangle's inside?
  bool Enters(const Point2& a, const Point2& b, const Point2& c, const double* o, const Point2& q) const {
    const double side[3] = {Cross(a, b, q) * sign_, Cross(b, c, q) * sign_, Cross(c, a, q) * sign_};
    for (int k = 0; k < 3; ++k) {
      if (std::fabs(o[k]) <= eps_ && !(side[k] > eps_)) return false;
    }
    return true;
  }

  std::span<const Point2> p_;
  double sign_, eps_;
  std::vector<uint32_t>& prev_;
  std::vector<uint32_t>& next_;
  std::vector<uint32_t>& out_;
};

}  // namespace

bool TriangulatePolygon(std::span<const Point2> p, std::vector<uint32_t>& out, TriangulateScratch& scratch) {
  const uint32_t n = static_cast<uint32_t>(p.size());
  auto fan = [&] {
    for (uint32_t i = 1; i + 1 < n; ++i) out.insert(out.end(), {0u, i, i + 1});
    return false;
  };
  if (n == 3 || n > kMaxEarClipCorners) return fan();
  double area = 0, minX = p[0].x, maxX = p[0].x, minY = p[0].y, maxY = p[0].y;
  for (uint32_t i = 0; i < n; ++i) {
    const Point2 &a = p[i], &b = p[(i + 1) % n];
    area += a.x * b.y - a.y * b.x;
    minX = std::fmin(minX, a.x);
    maxX = std::fmax(maxX, a.x);
    minY = std::fmin(minY, a.y);
    maxY = std::fmax(maxY, a.y);
  }
  const double extent = std::fmax(maxX - minX, maxY - minY);
  const double eps = extent * extent * 1e-12;
  if (!(std::fabs(area) > eps)) return fan();  // no area to keep or to cover
  const double sign = area > 0 ? 1.0 : -1.0;

  // Convex: every corner turns the same way and the turns add up to one
  // round (five or more corners can turn one way and still wind twice).
  bool convex = true;
  double turning = 0;
  for (uint32_t i = 0; i < n && convex; ++i) {
    const Point2 &a = p[(i + n - 1) % n], &b = p[i], &c = p[(i + 1) % n];
    double cross = Cross(a, b, c) * sign;
    if (cross < -eps) convex = false;
    if (n > 4) turning += std::atan2(cross, (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y));
  }
  if (convex && n > 4 && std::fabs(turning - 2 * 3.14159265358979323846) > 1e-3) convex = false;
  if (convex && n == 4) return fan();
  if (convex) {
    for (uint32_t i = 0; i < n; ++i) out.insert(out.end(), {i, (i + 1) % n, n});
    return true;
  }
  EarClipper(p, sign, eps, scratch, out).Run();
  return false;
}

}  // namespace lantern::model
