// Predict_EKF: a small extended Kalman filter (a state of up to 12
// elements, a measurement of 1 or 2) that linearises the caller's
// transition and measurement functions numerically, with what a learner
// that runs for years on a unit needs besides: per-element bounds and step
// limits, frozen elements, an outlier test, the reset of one element, and
// a compact little-endian serialisation ("PEKF").
//
// Planning layer, no dependencies. Double precision throughout; the record
// holds every matrix (no allocation, no recursion). A failed prediction or
// update leaves the state and covariance exactly as they were. No log
// lines: the user logs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t Predict_EKF_MAX_N = 12;
constexpr uint32_t Predict_EKF_MAX_M = 2;

// (context, state[n], input, dt seconds, out[n])
typedef void (*Predict_EKF_Transition)(void *context, const double *x, const void *input, double dt, double *out);
// (context, state[n], out[m])
typedef void (*Predict_EKF_Measurement)(void *context, const double *x, double *out);

struct Predict_EKF {
    uint32_t n, m;
    double x[Predict_EKF_MAX_N];
    double P[Predict_EKF_MAX_N * Predict_EKF_MAX_N];  // n x n, row stride n
    double q[Predict_EKF_MAX_N];                       // process noise per second
    double r[Predict_EKF_MAX_M];                       // measurement noise
    uint8_t frozen[Predict_EKF_MAX_N];
    Predict_EKF_Transition f;
    Predict_EKF_Measurement h;
    void *context;
    double y[Predict_EKF_MAX_M];                       // the last innovation
    double s[Predict_EKF_MAX_M];                       // its variances
    double maxStep[Predict_EKF_MAX_N];                 // 0: no limit
    double lower[Predict_EKF_MAX_N], upper[Predict_EKF_MAX_N];  // bounded when lower < upper
    double lastScale;
    uint32_t lastLimited;
    double scratch[3][Predict_EKF_MAX_N * Predict_EKF_MAX_N];
};

int Predict_EKF_Initialize(Predict_EKF *ekf, uint32_t n, uint32_t m, Predict_EKF_Transition f,
                           Predict_EKF_Measurement h, void *context);
// 0; -1 bad arguments (dt not finite or negative); -2 the prediction is not finite.
int Predict_EKF_Predict(Predict_EKF *ekf, const void *input, double dt);
// 0 (y and s recorded); -1; -2 not finite; -3 S not usable.
int Predict_EKF_Innovate(Predict_EKF *ekf, const double *z);
int Predict_EKF_Update(Predict_EKF *ekf, const double *z);
int Predict_EKF_InBounds(const Predict_EKF *ekf);
int Predict_EKF_IsOutlier(const Predict_EKF *ekf, double k);
int Predict_EKF_ResetElement(Predict_EKF *ekf, uint32_t index, double value, double variance);
int Predict_EKF_SerializedSize(const Predict_EKF *ekf);
// The size written; -1; -2 the buffer is too short.
int Predict_EKF_Serialize(const Predict_EKF *ekf, uint8_t *buffer, size_t length);
// The size read; -1; -2 short or no "PEKF"; -3 version; -4 other n or m; -5 not finite.
int Predict_EKF_Deserialize(Predict_EKF *ekf, const uint8_t *buffer, size_t length);

// Packed row-major matrices.
void Predict_Matrix_Mul(double *out, const double *a, const double *b, uint32_t r, uint32_t k, uint32_t c);
void Predict_Matrix_MulTransB(double *out, const double *a, const double *b, uint32_t r, uint32_t k, uint32_t c);
void Predict_Matrix_Symmetrize(double *a, uint32_t n);
int Predict_Matrix_AllFinite(const double *values, uint32_t count);
// The step of the numerical derivative at a value: 1e-6 |v| above 1, else 1e-6.
double Predict_EKF_Step(double value);
