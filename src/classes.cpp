// The module's three classes: each method declared once (its names, first
// line, call form, parameters, docstring and body), and the classes that
// hold them. The one place where the module layer, the signal primitives
// and the heart-rate analysis meet; the bodies receive their frame from the
// call machinery (module/function.cpp) and never name themselves.
#include <iterator>

#include "hr/analyzer.hpp"
#include "module/class_table.hpp"
#include "module/startup_lines.hpp"
#include "signal/detrend.hpp"
#include "signal/peak_detector.hpp"

namespace pulsaro {

namespace {

// Docstrings: a line break, each line indented by eight spaces, and eight
// trailing spaces (the layout of an indented triple-quoted string).
#define DOC_LINE(text) "        " text "\n"
#define DOC_EMPTY "\n"
#define DOC_END "        "

// A method's names, written once: its name, its qualified name and its
// traceback entry ("update_hr", "HeartRateAnalyzer.update_hr",
// "pulsaro.HeartRateAnalyzer.update_hr").
#define METHOD_NAMES(cls, method) #method, #cls "." #method, "pulsaro." #cls "." #method

const MethodSpec find_peaks = {
    METHOD_NAMES(PeakDetector, find_peaks), lines::find_peaks::first,
    CallForm::keywords, 4, 1,
    {&Constants::data, &Constants::height, &Constants::distance, &Constants::max_num},
    "\n" DOC_LINE("data: 실수형 리스트") DOC_LINE("height: 피크 최소 높이 기준")
        DOC_LINE("distance: 피크 간 최소 인덱스 차이") DOC_LINE("max_num: 반환할 최대 피크 개수")
            DOC_EMPTY DOC_LINE("반환: 오름차순 정렬된 피크 인덱스 리스트") DOC_END,
    find_peaks_body,
};

const MethodSpec detect_peaks = {
    METHOD_NAMES(PeakDetector, detect_peaks), lines::detect_peaks::first,
    CallForm::one_argument, 1, 1, {&Constants::data},
    "\n" DOC_LINE("1차 및 2차 미분을 이용하여 피크 감지.") DOC_LINE("data: 실수형 리스트")
        DOC_LINE("반환: 피크 인덱스 리스트") DOC_END,
    detect_peaks_body,
};

const MethodSpec detrend_init = {
    METHOD_NAMES(PolynomialDetrendProcessor, __init__), lines::detrend_init::first, CallForm::keywords, 5, 5,
    {&Constants::self, &Constants::ppg_array, &Constants::window_size,
     &Constants::window_interval, &Constants::order},
    "\n" DOC_LINE("ppg_array: PPG 데이터 리스트")
        DOC_LINE("window_size: 분석에 사용할 데이터 포인트 수 (여기서는 100, 즉 2초 데이터 @50Hz)")
            DOC_LINE("window_interval: (현재 구현에서는 사용되지 않음)")
                DOC_LINE("order: 다항식 차수") DOC_END,
    detrend_init_body,
};

const MethodSpec detrend_process = {
    METHOD_NAMES(PolynomialDetrendProcessor, process), lines::detrend_process::first,
    CallForm::one_argument, 1, 1,
    {&Constants::self},
    "\n" DOC_LINE("ppg_array의 앞 window_size 개 데이터를 사용하여 다항식 피팅 후,")
        DOC_LINE("추세(DC 성분)를 제거한 데이터를 반환.") DOC_END,
    detrend_process_body,
};

const MethodSpec analyzer_init = {
    METHOD_NAMES(HeartRateAnalyzer, __init__), lines::analyzer_init::first,
    CallForm::keywords, 5, 1,
    {&Constants::self, &Constants::cal_hr_time, &Constants::threshold1, &Constants::threshold2,
     &Constants::threshold3},
    "\n" DOC_LINE("cal_hr_time: 안정적인 심박수 계산을 위한 최소 분석 주기 횟수 (예: 5번 주기)")
        DOC_LINE("threshold1, threshold2, threshold3: 가속도 노이즈 임계값 기준") DOC_END,
    analyzer_init_body,
};

const MethodSpec calculate_stddev = {
    METHOD_NAMES(HeartRateAnalyzer, calculate_stddev), lines::calculate_stddev::first,
    CallForm::keywords, 2, 2,
    {&Constants::self, &Constants::values}, nullptr, calculate_stddev_body,
};

const MethodSpec update_hr = {
    METHOD_NAMES(HeartRateAnalyzer, update_hr), lines::update_hr::first,
    CallForm::keywords, 3, 3,
    {&Constants::self, &Constants::interpolated_ppg, &Constants::interpolated_acc},
    "\n" DOC_LINE("interpolated_ppg: 새로운 PPG 데이터 리스트")
        DOC_LINE("interpolated_acc: 새로운 가속도 데이터 리스트, 각 항목은 [x, y, z]") DOC_EMPTY
            DOC_LINE("50Hz 기준, 2초분(100샘플) 데이터가 모이면 HR을 계산합니다.")
                DOC_LINE("Flutter 코드의 안정화 및 노이즈 조건 분기 로직을 반영합니다.") DOC_END,
    update_hr_body,
};

const MethodEntry kPeakDetectorMethods[] = {
    {&find_peaks, &Constants::find_peaks_defaults, lines::startup::find_peaks_static},
    {&detect_peaks, nullptr, lines::startup::detect_peaks_static},
};

const MethodEntry kDetrendMethods[] = {
    {&detrend_init, nullptr, 0},
    {&detrend_process, nullptr, 0},
};

const MethodEntry kAnalyzerMethods[] = {
    {&analyzer_init, &Constants::analyzer_defaults, 0},
    {&calculate_stddev, nullptr, 0},
    {&update_hr, nullptr, 0},
};

}  // namespace

const ClassEntry kClasses[] = {
    {&Constants::PeakDetector, lines::startup::peak_detector, kPeakDetectorMethods,
     std::size(kPeakDetectorMethods)},
    {&Constants::PolynomialDetrendProcessor, lines::startup::detrend_processor, kDetrendMethods,
     std::size(kDetrendMethods)},
    {&Constants::HeartRateAnalyzer, lines::startup::heart_rate_analyzer, kAnalyzerMethods,
     std::size(kAnalyzerMethods)},
};
const std::size_t kClassCount = std::size(kClasses);

}  // namespace pulsaro
