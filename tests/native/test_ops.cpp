// Element-wise operations: conversions, element maps, scalar arithmetic,
// broadcasting and positional binary operations, comparisons.
#include <cmath>
#include <limits>

#include "array_helpers.h"
#include "check.h"
#include "array/views.h"
#include "ops/arithmetic.h"
#include "ops/scalar.h"

using namespace qm;
using namespace qm_test;

namespace {

// Special values the cases below feed in, where conversions saturate to the int64 limits, NaN maps
// to 0 and integer arithmetic wraps.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();

// A view whose second element lies outside its 3-element block.
NdArray<double> broken_view() {
    // Element 0 sits at offset 0 and element 1 at 0 + 5 = 5, past index 2, the block's last, so
    // any operation that gathers or reads this view must refuse it.
    auto block = std::make_shared<const Vec<double>>(Vec<double>{1, 2, 3});
    return NdArray<double>::view(Shape::d1(2), Dims{5}, Strided<double>{0, 2, block});
}

TEST_CASE(element_type_conversion) {
    struct F2I {
        double x;
        int64_t want;
    };
    // Casting to int64 truncates toward zero, maps NaN to 0 and clamps out-of-range values. 2^63
    // (9223372036854775808.0) is one past i64_max, so it clamps. 9223372036854774784.0 is 2^63 -
    // 1024, the largest double below 2^63, so it converts exactly.
    const F2I cases[] = {{2.9, 2},
                                         {-2.9, -2},
                                         {-0.0, 0},
                                         {qnan, 0},
                                         {inf, i64_max},
                                         {-inf, i64_min},
                                         {9223372036854775808.0, i64_max},
                                         {-9223372036854775808.0, i64_min},
                                         {1e300, i64_max},
                                         {-1e300, i64_min},
                                         {9223372036854774784.0, 9223372036854774784},
                         {-9223372036854774784.0, -9223372036854774784}};
    for (const F2I& c : cases) CHECK(convert_element<int64_t>(c.x) == c.want);
    // A float NaN also converts to 0.
    CHECK(convert_element<int64_t>(std::numeric_limits<float>::quiet_NaN()) == 0);
    // 3.0e19f exceeds 2^63 ≈ 9.22e18, so it clamps to i64_max; -2.5f truncates toward zero to -2.
    CHECK(convert_element<int64_t>(3.0e19f) == i64_max && convert_element<int64_t>(-2.5f) == -2);
    // 1e300 is beyond float's range and becomes infinity; 0.1 rounds to the same float as the
    // literal 0.1f.
    CHECK(std::isinf(convert_element<float>(1e300)) && convert_element<float>(0.1) == 0.1f);
    // 9007199254740993 is 2^53 + 1, which double cannot hold; the tie rounds to even, giving 2^53.
    CHECK(convert_element<double>(int64_t{9007199254740993}) == 9007199254740992.0);
    // 16777217 is 2^24 + 1, one past float's exact integer range; it rounds to 2^24.
    CHECK(convert_element<float>(int64_t{16777217}) == 16777216.0f);
    // Rounded once from int64, not through double: 2^53 + 2^29 + 1 rounds up.
    CHECK(convert_element<float>(int64_t{9007199791611905}) == 9007200328482816.0f);

    // The third element repeats the 2^53 + 1 case, now through astype on a whole array.
    auto ints = arr<int64_t>({3}, {1, -2, 9007199254740993});
    CHECK(is(astype<double>(ints), {3}, {1.0, -2.0, 9007199254740992.0}));
    // astype applies the scalar rules element by element: truncation, NaN to 0, +inf to i64_max.
    CHECK(is(astype<int64_t>(arr<double>({2, 2}, {2.9, -2.9, qnan, inf})), {2, 2}, std::vector<int64_t>{2, -2, 0, i64_max}));
    CHECK(is(astype<float>(arr<double>({2}, {1e300, 0.5})), {2}, std::vector<float>{std::numeric_limits<float>::infinity(), 0.5f}));
    // The view's logical elements come out in row-major order (0, 1, 3, 4, ...), converted to
    // double.
    CHECK(is(astype<double>(column_view<float>()), {4, 2}, {0, 1, 3, 4, 6, 7, 9, 10}));
}

TEST_CASE(element_map) {
    auto twice = [](double x) { return 2 * x; };
    // A zero-dimensional array maps its single element and keeps the empty shape.
    CHECK(is(map<double>(arr<double>({}, {3.0}), twice), {}, {6.0}));
    int calls = 0;
    // The counter shows that the function is never called when a zero-length axis makes the size
    // 0.
    auto counted = map<double>(iota({0, 3}), [&](double x) { ++calls; return x; });
    CHECK(calls == 0 && is(counted, {0, 3}, {}));
    auto v = column_view();
    auto m = map<double>(v, twice);
    // Mapping a view yields owned storage with row-major strides: {2, 1} for a 4 x 2 result.
    CHECK(m.storage.is_owned() && m.strides == (Dims{2, 1}) && is(m, {4, 2}, {0, 2, 6, 8, 12, 14, 18, 20}));
    CHECK(values(v)[1] == 1.0);  // the shared block is unchanged
    auto backing = iota({2, 2});
    // Arrays wrapped by external and by buffer over the same 2 x 2 block map to the same values.
    CHECK(is(map<double>(external(backing), twice), {2, 2}, {0, 2, 4, 6}));
    CHECK(is(map<double>(buffer(backing), twice), {2, 2}, {0, 2, 4, 6}));
    // A view reaching outside its block is refused before any element is read.
    CHECK_FAULT(map<double>(broken_view(), twice), "Storage length 0 doesn't match shape size 2");
}

TEST_CASE(math_functions) {
    auto x = arr<double>({5}, {-0.0, 0.0, qnan, -inf, 3.5});
    // Sign gives 0.0 for both zeros and for NaN, and ±1 otherwise.
    CHECK(is(unary_map(x, UnaryFn::Sign), {5}, {0.0, 0.0, 0.0, -1.0, 1.0}));
    CHECK(is(unary_map(arr<double>({3}, {-0.0, -2.0, inf}), UnaryFn::Abs), {3}, {0.0, 2.0, inf}));
    // Abs clears the sign bit even on a NaN.
    CHECK(!std::signbit(values(unary_map(arr<double>({1}, {-qnan}), UnaryFn::Abs))[0]));
    // Out-of-domain inputs give NaN, log(0) gives -inf, and log(4) = 2·ln 2 ≈ 1.3862943611198906.
    CHECK(is(unary_map(arr<double>({3}, {-1.0, 0.0, 4.0}), UnaryFn::Sqrt), {3}, {qnan, 0.0, 2.0}));
    CHECK(is(unary_map(arr<double>({3}, {-1.0, 0.0, 4.0}), UnaryFn::Log), {3}, {qnan, -inf, 1.3862943611198906}));
    CHECK(is(unary_map(arr<double>({2}, {2.0, 1000.0}), UnaryFn::Arcsin), {2}, {qnan, std::asin(1000.0)}));
    // exp(1000) overflows to infinity rather than faulting.
    CHECK(is(unary_map(arr<double>({1}, {1000.0}), UnaryFn::Exp), {1}, {inf}));
    // The points include -0.7 and 0.0, outside log's domain, and 1.9, outside arcsin's and
    // arccos's, so NaN and -inf results are compared as well as ordinary ones.
    const std::vector<double> pts{-0.7, 0.0, 0.3, 1.9};
    const std::pair<UnaryFn, double (*)(double)> fns[] = {
        {UnaryFn::Sin, [](double t) { return std::sin(t); }},
        {UnaryFn::Cos, [](double t) { return std::cos(t); }},
        {UnaryFn::Tan, [](double t) { return std::tan(t); }},
        {UnaryFn::Arcsin, [](double t) { return std::asin(t); }},
        {UnaryFn::Arccos, [](double t) { return std::acos(t); }},
        {UnaryFn::Arctan, [](double t) { return std::atan(t); }},
        {UnaryFn::Exp, [](double t) { return std::exp(t); }},
        {UnaryFn::Log, [](double t) { return std::log(t); }},
        {UnaryFn::Sqrt, [](double t) { return std::sqrt(t); }}};
    for (auto [fn, ref] : fns) {
        std::vector<double> want;
        std::vector<float> want32;
        for (double p : pts) want.push_back(ref(p));
        CHECK(is(unary_map(arr<double>({4}, pts), fn), {4}, want));
        // float32: double precision rounded back, or the single-precision library function.
        bool single = fn == UnaryFn::Log || fn == UnaryFn::Arcsin || fn == UnaryFn::Arccos || fn == UnaryFn::Arctan;
        // The reference for float32 starts from the inputs already rounded to float, the same
        // values the float array holds.
        std::vector<float> pts32;
        for (double p : pts) pts32.push_back(float(p));
        for (float p : pts32) {
            // Default float32 reference: evaluate in double on the float input, then round once to
            // float.
            float w = float(ref(double(p)));
            if (single) {
                // The four functions listed above use the float overload of the standard function
                // instead.
                if (fn == UnaryFn::Log) w = std::log(p);
                else if (fn == UnaryFn::Arcsin) w = std::asin(p);
                else if (fn == UnaryFn::Arccos) w = std::acos(p);
                else w = std::atan(p);
            }
            want32.push_back(w);
        }
        // A 2 x 2 float array holds the same four points, so the result should not depend on rank.
        CHECK(is(unary_map(arr<float>({2, 2}, pts32), fn), {2, 2}, want32));
    }
    // Float Sign follows the double rules: -0.0 and NaN give 0.
    CHECK(is(unary_map(arr<float>({4}, {-0.0f, 2.0f, -3.0f, std::nanf("")}), UnaryFn::Sign), {4},
             std::vector<float>{0.0f, 1.0f, -1.0f, 0.0f}));
    CHECK(is(unary_map(arr<float>({2}, {-0.0f, -1.5f}), UnaryFn::Abs), {2}, std::vector<float>{0.0f, 1.5f}));

    // Negation flips the sign bit; int64 negation wraps.
    CHECK(is(negate(arr<double>({3}, {0.0, -0.0, 2.0})), {3}, {-0.0, 0.0, -2.0}));
    CHECK(is(negate(arr<float>({2}, {0.0f, 1.0f})), {2}, std::vector<float>{-0.0f, -1.0f}));
    // Negating i64_min wraps back to i64_min; the other values negate exactly.
    CHECK(is(negate(arr<int64_t>({3}, {i64_min, i64_max, 3})), {3}, std::vector<int64_t>{i64_min, -i64_max, -3}));
    // The view's first element, 0, negates to -0.0, and the other seven negate as usual.
    CHECK(is(negate(column_view()), {4, 2}, {-0.0, -1, -3, -4, -6, -7, -9, -10}));

    // clip tests the lower bound first and never compares the bounds.
    CHECK(is(clip(arr<double>({4}, {-1, 0.5, 2, qnan}), 0, 1), {4}, {0, 0.5, 1, qnan}));
    // Every comparison with a NaN lower bound is false, so -1 passes unchanged and only the upper
    // bound 1 applies.
    CHECK(is(clip(arr<double>({2}, {-1, 2}), qnan, 1), {2}, {-1, 1}));
    // With min 5 > max 1: 0 and 3 fall below 5 and return 5 without the upper test; 7 is not below
    // 5, so it meets the upper test and becomes 1.
    CHECK(is(clip(arr<double>({3}, {0, 3, 7}), 5, 1), {3}, {5, 5, 1}));
    // -0.0 < 0.0 is false, so -0.0 is kept with its sign.
    CHECK(is(clip(arr<double>({1}, {-0.0}), 0.0, 1.0), {1}, {-0.0}));
    CHECK(is(clip(arr<float>({4}, {-1, 0.5, 2, std::nanf("")}), 0.0f, 1.0f), {4}, std::vector<float>{0, 0.5, 1, std::nanf("")}));
    // The float overload checks the bounds first and faults when min > max or either bound is NaN.
    CHECK_FAULT(clip(arr<float>({3}, {0, 3, 7}), 5.0f, 1.0f), "min > max, or either was NaN. min = 5.0, max = 1.0");
    CHECK_FAULT(clip(arr<float>({1}, {0}), std::nanf(""), 1.0f), "min > max, or either was NaN. min = NaN, max = 1.0");
    // An empty float array comes back empty, without that fault, even when min > max.
    CHECK(is(clip(arr<float>({0}, {}), 5.0f, 1.0f), {0}, std::vector<float>{}));

    // pow_base raises the scalar to each element: 2^0 = 1, 2^3 = 8, 2^-1 = 0.5.
    CHECK(is(pow_base(2.0, arr<double>({3}, {0, 3, -1})), {3}, {1, 8, 0.5}));
    // NaN^0 is 1, as with std::pow.
    CHECK(is(pow_base(qnan, arr<double>({1}, {0})), {1}, {1}));
}

TEST_CASE(scalar_arithmetic) {
    auto a = arr<double>({2}, {1, 2});
    // The rop form puts the scalar on the left (10 - 1 = 9); the op form puts it on the right (1 -
    // 10 = -9).
    CHECK(is(scalar_rop_copy(10.0, a, BinOp::Sub), {2}, {9, 8}));
    CHECK(is(scalar_op_copy(a, 10.0, BinOp::Sub), {2}, {-9, -8}));
    CHECK(is(scalar_op_copy(a, 4.0, BinOp::Div), {2}, {0.25, 0.5}));
    // Division by signed zeros gives signed infinities.
    CHECK(is(scalar_rop_copy(1.0, arr<double>({2}, {0.0, -0.0}), BinOp::Div), {2}, {inf, -inf}));
    // 0 / 0 gives NaN, not a fault.
    CHECK(is(scalar_op_copy(arr<double>({3}, {1, -1, 0}), 0.0, BinOp::Div), {3}, {inf, -inf, qnan}));
    CHECK(is(scalar_op_copy(column_view(), 0.5, BinOp::Mul), {4, 2}, {0, 0.5, 1.5, 2, 3, 3.5, 4.5, 5}));
    CHECK(is(scalar_rop_copy(3.0f, arr<float>({2}, {1, 4}), BinOp::Sub), {2}, std::vector<float>{2, -1}));
    CHECK(is(scalar_rop_copy(int64_t{2}, arr<int64_t>({3}, {1, 2, 3}), BinOp::Sub), {3}, std::vector<int64_t>{1, 0, -1}));
    // int64 addition wraps: i64_max + 1 becomes i64_min.
    CHECK(is(scalar_op_copy(arr<int64_t>({2}, {i64_max, i64_min}), int64_t{1}, BinOp::Add), {2},
             std::vector<int64_t>{i64_min, i64_min + 1}));
    // i64_max · 2 = 2^64 - 2, which wraps to -2.
    CHECK(is(scalar_op_copy(arr<int64_t>({1}, {i64_max}), int64_t{2}, BinOp::Mul), {1}, std::vector<int64_t>{-2}));
    CHECK_FAULT(scalar_op_copy(arr<int64_t>({1}, {1}), int64_t{0}, BinOp::Div), "division is not defined for int64 arrays");

    // In place: the same vector comes back with new values.
    auto owned = arr<double>({2, 2}, {1, 2, 3, 4});
    // Recorded so the check below can prove that the in-place call reused the same buffer.
    const double* data = owned.as_slice_unchecked().data();
    auto back = scalar_op_inplace(std::move(owned), 2.0, BinOp::Mul);
    CHECK(back.as_slice_unchecked().data() == data && back.strides == (Dims{2, 1}) && is(back, {2, 2}, {2, 4, 6, 8}));
    back = scalar_op_inplace(std::move(back), 1.0, BinOp::Sub);
    CHECK(is(back, {2, 2}, {1, 3, 5, 7}));
    auto backing = iota({2});
    // External, buffer and view storage are all refused for in-place scalar operations.
    CHECK_FAULT(scalar_op_inplace(external(backing), 1.0, BinOp::Add), "scalar_op_inplace: arr must be owned");
    CHECK_FAULT(scalar_op_inplace(buffer(backing), 1.0, BinOp::Add), "scalar_op_inplace: arr must be owned");
    CHECK_FAULT(scalar_op_inplace(column_view(), 1.0, BinOp::Add), "scalar_op_inplace: arr must be owned");
}

TEST_CASE(broadcasting_binary_ops) {
    auto m = arr<double>({2, 3}, {1, 2, 3, 4, 5, 6});
    auto row = arr<double>({3}, {10, 20, 30});
    // The {3} row is broadcast over both rows of the 2 x 3 matrix.
    CHECK(is(binary_op_copy(m, row, BinOp::Add), {2, 3}, {11, 22, 33, 14, 25, 36}));
    // Operand order is kept when the smaller array is on the left: 10 - 1 = 9.
    CHECK(is(binary_op_copy(row, m, BinOp::Sub), {2, 3}, {9, 18, 27, 6, 15, 24}));
    auto col = arr<double>({2, 1}, {1, 2});
    auto r3 = arr<double>({1, 3}, {1, 10, 100});
    // {2, 1} against {1, 3} stretches both operands to 2 x 3, an outer product.
    CHECK(is(binary_op_copy(col, r3, BinOp::Mul), {2, 3}, {1, 10, 100, 2, 20, 200}));
    CHECK(is(binary_op_copy(arr<double>({}, {3.0}), arr<double>({}, {4.0}), BinOp::Mul), {}, {12.0}));
    CHECK(is(binary_op_copy(arr<double>({1}, {10.0}), arr<double>({1}, {4.0}), BinOp::Sub), {1}, {6.0}));
    CHECK(is(binary_op_copy(arr<double>({1}, {10.0}), arr<double>({1}, {4.0}), BinOp::Div), {1}, {2.5}));
    // A size-1 divisor of 0 broadcasts: 1 / 0 = inf and 0 / 0 = NaN.
    CHECK(is(binary_op_copy(arr<double>({2}, {1.0, 0.0}), arr<double>({1}, {0.0}), BinOp::Div), {2}, {inf, qnan}));
    // A zero-length axis yields an empty result of the broadcast shape.
    CHECK(is(binary_op_copy(iota({0, 3}), row, BinOp::Add), {0, 3}, {}));
    CHECK(is(binary_op_copy(arr<double>({}, {1.0}), iota({2, 0}), BinOp::Add), {2, 0}, {}));
    // The trailing dims 3 and 2 differ and neither is 1, so the shapes cannot broadcast.
    CHECK_FAULT(binary_op_copy(m, arr<double>({2}, {1, 2}), BinOp::Add), "Shapes are not broadcast-compatible");

    // Longer ranks and repeated axes on both sides, against a plain reference.
    auto a3 = iota({4, 1, 3});
    auto b2 = iota({5, 1});
    auto sum = binary_op_copy(a3, b2, BinOp::Sub);
    std::vector<double> want;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 3; ++k) want.push_back(double(i * 3 + k) - double(j));
    CHECK(is(sum, {4, 5, 3}, want));

    // int64 wraps.
    auto big = arr<int64_t>({2}, {i64_max, 5});
    CHECK(is(binary_op_copy(big, arr<int64_t>({1}, {1}), BinOp::Add), {2}, std::vector<int64_t>{i64_min, 6}));
    CHECK(is(binary_op_copy(arr<int64_t>({1}, {i64_min}), arr<int64_t>({1}, {1}), BinOp::Sub), {1}, std::vector<int64_t>{i64_max}));
    // A 0-d operand against {1} gives shape {1}: 3 · 4 = 12.
    CHECK(is(binary_op_copy(arr<int64_t>({}, {3}), arr<int64_t>({1}, {4}), BinOp::Mul), {1}, std::vector<int64_t>{12}));
    CHECK_FAULT(binary_op_copy(big, big, BinOp::Div), "division is not defined for int64 arrays");

    // Views take part with their logical elements; foreign memory is read in place.
    auto v = column_view();
    CHECK(is(binary_op_copy(v, arr<double>({2}, {100, 200}), BinOp::Add), {4, 2},
             {100, 201, 103, 204, 106, 207, 109, 210}));
    auto backing = iota({2, 3});
    CHECK(is(binary_op_copy(external(backing), buffer(row), BinOp::Add), {2, 3}, {10, 21, 32, 13, 24, 35}));
    // binary_op_copy refuses the out-of-block view with a to_contiguous message, not the
    // storage-length message that map gives.
    CHECK_FAULT(binary_op_copy(broken_view(), arr<double>({2}, {1, 2}), BinOp::Add), "index out of bounds in to_contiguous");

    // Views are read in place through their strides (backwards ones too) and
    // give exactly what their gathered copies give, on either side.
    {
        auto src = iota({4, 6});
        auto cut = [&](std::vector<SliceAxis> axes) { return slice_view(src, std::span<const SliceAxis>(axes)); };
        // Slices of the 4 x 6 block in several stride layouts; each is checked against its
        // gathered contiguous copy.
        const NdArray<double> views[] = {cut({{0, 1, 4}, {1, 2, 3}}), cut({{3, -1, 4}, {5, -2, 3}}),
                                         cut({{0, 1, 4}, {2, 1, 1}}), cut({{1, 2, 1}, {3, -1, 3}})};
        // Partners cover broadcasting shapes, a 0-d scalar and owned clones of two of the views.
        const NdArray<double> others[] = {arr<double>({3}, {1, -2, 4}), arr<double>({4, 1}, {1, 2, 3, 4}),
                                          iota({4, 3}), arr<double>({}, {0.5}), views[1].clone(), views[2].clone()};
        for (const auto& view : views) {
            auto gathered = view.to_contiguous();
            for (const auto& other : others) {
                // The gathered copy gives the reference result for the view, with the view first
                // and then second.
                auto forward = binary_op_copy(gathered, other, BinOp::Sub);
                CHECK(is(binary_op_copy(view, other, BinOp::Sub), forward.dims(), values(forward)));
                auto back = binary_op_copy(other, gathered, BinOp::Div);
                CHECK(is(binary_op_copy(other, view, BinOp::Div), back.dims(), values(back)));
                if (other.dims() == view.dims()) {
                    // to_contiguous gives an owned left operand, which in-place operations
                    // require.
                    auto in_place = binary_op_inplace(other.to_contiguous(), view, BinOp::Mul);
                    CHECK(is(in_place, other.dims(), values(binary_op_copy(other, gathered, BinOp::Mul))));
                }
            }
        }
    }

    // In place: equal dims write into a; other dims build a new array.
    auto owned = arr<double>({2, 3}, {1, 2, 3, 4, 5, 6});
    const double* data = owned.as_slice_unchecked().data();
    auto same_dims = binary_op_inplace(std::move(owned), external(backing), BinOp::Div);
    // Equal dims: the result is written into a's existing buffer.
    CHECK(same_dims.as_slice_unchecked().data() == data);
    // backing holds 0..5, so 1 / 0 = inf and 2 / 1 = 2.
    CHECK(is(same_dims, {2, 3}, {inf, 2, 1.5, 4.0 / 3.0, 5.0 / 4.0, 6.0 / 5.0}));
    // A {3} a against {2, 3} cannot be written in place, so a new 2 x 3 array is built: 1 - 1 = 0,
    // 1 - 4 = -3.
    auto grown = binary_op_inplace(arr<double>({3}, {1, 2, 3}), m, BinOp::Sub);
    CHECK(is(grown, {2, 3}, {0, 0, 0, -3, -3, -3}));
    CHECK(is(binary_op_inplace(external(row), m, BinOp::Add), {2, 3}, {11, 22, 33, 14, 25, 36}));
    // Ones plus the view's logical elements 0, 1, 3, 4, ... give 1, 2, 4, 5, ...
    CHECK(is(binary_op_inplace(arr<double>({4, 2}, std::vector<double>(8, 1.0)), v, BinOp::Add), {4, 2},
             {1, 2, 4, 5, 7, 8, 10, 11}));
    CHECK_FAULT(binary_op_inplace(external(row), row, BinOp::Add), "binary_op_inplace: a must be owned");
    CHECK_FAULT(binary_op_inplace(column_view(), v, BinOp::Add), "binary_op_inplace: a must be owned");
    CHECK_FAULT(binary_op_inplace(m.clone(), arr<double>({2}, {1, 2}), BinOp::Add), "Shapes are not broadcast-compatible");
}

TEST_CASE(pairing_by_position) {
    auto a = arr<float>({2, 3}, {1, 2, 3, 4, 5, 6});
    auto b = arr<float>({3, 2}, {10, 20, 30, 40, 50, 60});
    // Elements pair by flat position, and the result takes the first operand's shape.
    CHECK(is(paired_op(a, b, BinOp::Add), {2, 3}, std::vector<float>{11, 22, 33, 44, 55, 66}));
    CHECK(is(paired_op(b, a, BinOp::Div), {3, 2}, std::vector<float>{10, 10, 10, 10, 10, 10}));
    // The second operand's surplus (9, 9) is ignored.
    CHECK(is(paired_op(arr<float>({3}, {1, 2, 3}), arr<float>({5}, {1, 1, 1, 9, 9}), BinOp::Sub), {3},
             std::vector<float>{0, 1, 2}));
    // Single precision: 0.1f + 0.2f rounded once in float32.
    CHECK(values(paired_op(arr<float>({1}, {0.1f}), arr<float>({1}, {0.2f}), BinOp::Add))[0] == 0.1f + 0.2f);
    // A second operand shorter than the first faults, naming its length and the first's size.
    CHECK_FAULT(paired_op(a, arr<float>({3}, {1, 2, 3}), BinOp::Add), "Storage length 3 doesn't match shape size 6");
    CHECK_FAULT(paired_op(arr<float>({3}, {1, 2, 3}), arr<float>({1}, {1}), BinOp::Mul),
                "Storage length 1 doesn't match shape size 3");
    CHECK(is(paired_op(arr<float>({0}, {}), b, BinOp::Add), {0}, std::vector<float>{}));
    // With the 8-element view first, the 6-element second operand is too short.
    CHECK_FAULT(paired_op(column_view<float>(), a, BinOp::Mul), "Storage length 6 doesn't match shape size 8");
    // a's six elements pair with the view's first six (0, 1, 3, 4, 6, 7): 1·0, 2·1, 3·3, ...
    CHECK(is(paired_op(a, column_view<float>(), BinOp::Mul), {2, 3}, std::vector<float>{0, 2, 9, 16, 30, 42}));

    // A generic paired map across element types.
    auto p = paired_map<double>(arr<double>({2}, {2, 3}), arr<int64_t>({2}, {3, -1}),
                                [](double x, int64_t y) { return std::pow(x, double(y)); });
    // 2^3 = 8 and 3^-1 = 1/3, with int64 exponents converted to double.
    CHECK(is(p, {2}, {8, 1.0 / 3.0}));
}

TEST_CASE(comparisons) {
    auto ints = arr<int64_t>({3}, {1, 2, 3});
    // The result's element type follows the first operand: int64 flags of 1 or 0.
    CHECK(is(compare_scalar(ints, 2.0, CmpOp::Lt), {3}, std::vector<int64_t>{1, 0, 0}));
    CHECK(is(compare_scalar(arr<double>({3}, {1, 2, 3}), 2.0, CmpOp::Ge), {3}, {0.0, 1.0, 1.0}));
    CHECK(is(compare_scalar(arr<float>({3}, {1, 2, 3}), 2.0, CmpOp::Le), {3}, std::vector<float>{1, 1, 0}));
    auto with_nan = arr<double>({3}, {1.0, qnan, 3.0});
    // NaN is never equal to anything, so Eq is all 0 and Ne all 1.
    CHECK(is(compare_scalar(with_nan, qnan, CmpOp::Eq), {3}, {0, 0, 0}));
    CHECK(is(compare_scalar(with_nan, qnan, CmpOp::Ne), {3}, {1, 1, 1}));
    // NaN <= NaN is false, so only the NaN position gives 0.
    CHECK(is(compare_paired(with_nan, with_nan, CmpOp::Le), {3}, {1, 0, 1}));
    // 0.1f differs from double 0.1, so the scalar is not rounded to float before comparing.
    CHECK(is(compare_scalar(arr<float>({1}, {0.1f}), 0.1, CmpOp::Eq), {1}, std::vector<float>{0}));
    // 2^53 and 2^53 + 1 compare equal, consistent with comparing in double, where 2^53 + 1 rounds
    // to 2^53.
    CHECK(is(compare_paired(arr<int64_t>({1}, {int64_t{1} << 53}), arr<int64_t>({1}, {(int64_t{1} << 53) + 1}), CmpOp::Eq),
             {1}, std::vector<int64_t>{1}));
    // The double 1.5 is not truncated to int64, so 1 == 1.5 is false.
    CHECK(is(compare_paired(arr<int64_t>({1}, {1}), arr<double>({1}, {1.5}), CmpOp::Eq), {1}, std::vector<int64_t>{0}));
    CHECK(is(compare_scalar(arr<double>({}, {1.0}), 0.0, CmpOp::Gt), {}, {1.0}));
    CHECK(is(compare_scalar(iota({0, 2}), 0.0, CmpOp::Gt), {0, 2}, {}));

    // Paired by position whatever the shapes; surplus ignored; too few faults.
    auto a = iota({2, 3});
    auto lo = arr<float>({3, 2}, {0, 0, 5, 5, 5, 5});
    // a (0..5) against lo (0, 0, 5, 5, 5, 5): only 1 > 0 holds.
    CHECK(is(compare_paired(a, lo, CmpOp::Gt), {2, 3}, {0, 1, 0, 0, 0, 0}));
    // The first six of 0..7 match a; the surplus 6 and 7 are ignored.
    CHECK(is(compare_paired(a, iota<int64_t>({8}), CmpOp::Eq), {2, 3}, {1, 1, 1, 1, 1, 1}));
    CHECK_FAULT(compare_paired(a, iota({4}), CmpOp::Eq), "Storage length 4 doesn't match shape size 6");
    CHECK(is(compare_paired(column_view(), column_view<int64_t>(), CmpOp::Eq), {4, 2}, std::vector<double>(8, 1.0)));
    CHECK(is(compare_scalar(column_view(), 4.0, CmpOp::Lt), {4, 2}, {1, 1, 1, 0, 0, 0, 0, 0}));
}

// Long arrays: every element, whatever the length and alignment.
TEST_CASE(long_arrays) {
    // Inputs start at every offset into an External block; lengths cover the
    // aligned head, the vector body and the tail of each loop.
    std::vector<double> block(1100);
    // Values (i·37 mod 101 - 50) / 8 spread over both signs; i = 1 gives (37 - 50) / 8 = -1.625.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = double(int(i * 37 % 101) - 50) / 8.0;
    // A NaN and a negative zero sit early enough that every offset and length reaches them.
    block[5] = qnan;
    block[6] = -0.0;
    for (std::size_t n : {1u, 3u, 7u, 9u, 64u, 1001u}) {
        // Each offset moves the start by one double, so inputs begin at different alignments.
        for (std::size_t off : {0u, 1u, 2u, 3u}) {
            auto x = NdArray<double>::from_external(std::make_shared<int>(0), block.data() + off, Shape::d1(n));
            // y starts 50 elements further into the same block, so for n = 1001 the two inputs
            // overlap.
            auto y = NdArray<double>::from_external(std::make_shared<int>(0), block.data() + 50 + off, Shape::d1(n));
            const double* px = block.data() + off;
            const double* py = block.data() + 50 + off;
            // The reference is built by a plain scalar loop over the same memory.
            auto expect = [&](auto f) {
                std::vector<double> w(n);
                for (std::size_t i = 0; i < n; ++i) w[i] = f(i);
                return w;
            };
            CHECK(same(values(binary_op_copy(x, y, BinOp::Sub)), expect([&](std::size_t i) { return px[i] - py[i]; })));
            CHECK(same(values(binary_op_copy(arr<double>({1}, {3.0}), y, BinOp::Div)),
                       expect([&](std::size_t i) { return 3.0 / py[i]; })));
            CHECK(same(values(scalar_op_copy(x, 0.1, BinOp::Mul)), expect([&](std::size_t i) { return px[i] * 0.1; })));
            CHECK(same(values(negate(x)), expect([&](std::size_t i) { return -px[i]; })));
            // The reference tests the lower bound first, matching clip's order.
            CHECK(same(values(clip(x, -1.0, 2.0)),
                       expect([&](std::size_t i) { return -1.0 > px[i] ? -1.0 : (px[i] > 2.0 ? 2.0 : px[i]); })));
            CHECK(same(values(compare_paired(x, y, CmpOp::Ge)), expect([&](std::size_t i) { return px[i] >= py[i] ? 1.0 : 0.0; })));
            // x is external, so an owned contiguous copy is made for the in-place call.
            CHECK(same(values(scalar_op_inplace(x.to_contiguous(), 7.0, BinOp::Add)),
                       expect([&](std::size_t i) { return px[i] + 7.0; })));
            CHECK(same(values(binary_op_inplace(x.to_contiguous(), y, BinOp::Div)),
                       expect([&](std::size_t i) { return px[i] / py[i]; })));
        }
    }
}

}  // namespace

TEST_MAIN()
