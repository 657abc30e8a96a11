// Output through WASAPI in shared mode.
//
// The stream is opened event-driven (the device signals an event each period, about 10 ms) with a
// buffer of about 40 ms, for 16-bit stereo at the engine's rate; the audio engine converts it to
// the endpoint's own mix format (AUTOCONVERTPCM), and where an older system refuses that, the
// stream is opened as 32-bit float and converted here. As with ALSA, the mixer wakes on its own
// 10 ms timer, tops the buffer up and feeds silence while nothing plays, so the buffer never runs
// dry and the device's clock never stops.
//
// What has been played comes from the device's clock (IAudioClock::GetPosition), advanced from
// the moment it was read (its performance-counter time) to now, by at most one period and never
// beyond what was written. A device that is removed or disabled reports
// AUDCLNT_E_DEVICE_INVALIDATED (under wine, a sound server that goes away gives an error too):
// that, and any other failure of a call, count as a failed device; the engine then goes on
// against its own clock and opens the device again.
//
// COM objects belong to an apartment: the engine opens its first device on the caller's thread,
// which may be in none or in a single-threaded one, and uses it on the mixer thread, which is in
// the multithreaded apartment. Unless the opening thread is lastingly in that apartment too, the
// opening only checks that the endpoint takes the stream, and the mixer thread opens it for good
// at its first use.
#include <windows.h>

#include "audio/outputs/outputs_win32.h"
// After <windows.h>, which they need:
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstring>

#include "audio/playout.h"

namespace playout {

namespace {

constexpr REFERENCE_TIME kBufferDuration = 400000;  // 40 ms in 100 ns units
constexpr int64_t kPeriodMs = 10;
constexpr DWORD kConvertFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// An owned COM interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }

  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

Com<IMMDeviceEnumerator> Enumerator() {
  Com<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              __uuidof(IMMDeviceEnumerator), enumerator.OutVoid()))) {
    enumerator.Reset();
  }
  return enumerator;
}

std::wstring DeviceId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return {};
  std::wstring result(id);
  CoTaskMemFree(id);
  return result;
}

WAVEFORMATEX StereoFormat(unsigned rate, bool float_samples) {
  WAVEFORMATEX f{};
  f.wFormatTag = float_samples ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  f.nChannels = kOutputChannels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = float_samples ? 32 : 16;
  f.nBlockAlign = static_cast<WORD>(f.nChannels * f.wBitsPerSample / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// An initialised, not yet started client for the endpoint, with its event set.
struct OpenedClient {
  Com<IAudioClient> client;
  bool float_samples = false;
};

int Activate(IMMDevice* device, Com<IAudioClient>* client) {
  if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client->OutVoid()))) {
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  return PLAYOUT_OK;
}

int OpenClient(const std::wstring& id, unsigned rate, HANDLE event, OpenedClient* out) {
  Com<IMMDeviceEnumerator> enumerator = Enumerator();
  if (!enumerator) return PLAYOUT_ERROR_DEVICE_OPEN;
  Com<IMMDevice> device;
  if (FAILED(enumerator->GetDevice(id.c_str(), device.Out()))) return PLAYOUT_ERROR_DEVICE_OPEN;
  // 16-bit first, converted by the system; then float; then both without the system's
  // conversion, for systems that refuse the flags. A client that refused a format is not reused.
  struct Attempt {
    bool float_samples;
    DWORD flags;
  };
  constexpr Attempt kAttempts[] = {
      {false, kConvertFlags}, {true, kConvertFlags}, {false, 0}, {true, 0}};
  int error = PLAYOUT_ERROR_DEVICE_FORMAT;
  for (const Attempt& attempt : kAttempts) {
    Com<IAudioClient> client;
    if (const int open_error = Activate(device.get(), &client)) return open_error;
    const WAVEFORMATEX format = StereoFormat(rate, attempt.float_samples);
    const HRESULT hr = client->Initialize(
        AUDCLNT_SHAREMODE_SHARED,
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST | attempt.flags,
        kBufferDuration, 0, &format, nullptr);
    if (SUCCEEDED(hr)) {
      if (event != nullptr && FAILED(client->SetEventHandle(event))) {
        return PLAYOUT_ERROR_DEVICE_OPEN;
      }
      out->client = std::move(client);
      out->float_samples = attempt.float_samples;
      return PLAYOUT_OK;
    }
    if (hr != AUDCLNT_E_UNSUPPORTED_FORMAT && hr != E_INVALIDARG) {
      error = PLAYOUT_ERROR_DEVICE_OPEN;
      break;
    }
  }
  return error;
}

int64_t QpcNow100ns() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<int64_t>(static_cast<__int128>(now.QuadPart) * 10000000 / frequency);
}

class WasapiOutput final : public Output {
 public:
  WasapiOutput(std::wstring id, unsigned rate) : id_(std::move(id)), rate_(rate) {}
  ~WasapiOutput() override {
    if (started_) client_->Stop();
    clock_.Reset();
    render_.Reset();
    client_.Reset();
    if (event_ != nullptr) CloseHandle(event_);
  }
  WasapiOutput(const WasapiOutput&) = delete;
  WasapiOutput& operator=(const WasapiOutput&) = delete;

  // Opens the stream on the calling thread; PLAYOUT_OK or an error code.
  int Open() {
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
    OpenedClient opened;
    if (const int error = OpenClient(id_, rate_, event_, &opened)) return error;
    client_ = std::move(opened.client);
    float_samples_ = opened.float_samples;
    UINT32 frames = 0;
    UINT64 frequency = 0;
    if (FAILED(client_->GetBufferSize(&frames)) ||
        FAILED(client_->GetService(__uuidof(IAudioRenderClient), render_.OutVoid())) ||
        FAILED(client_->GetService(__uuidof(IAudioClock), clock_.OutVoid())) ||
        FAILED(clock_->GetFrequency(&frequency)) || frequency == 0 || frames == 0) {
      return PLAYOUT_ERROR_DEVICE_OPEN;
    }
    buffer_frames_ = frames;
    clock_frequency_ = frequency;
    return PLAYOUT_OK;
  }

  int64_t Writable() override {
    if (!client_ && Open() != PLAYOUT_OK) return -1;
    UINT32 padding = 0;
    if (FAILED(client_->GetCurrentPadding(&padding))) return -1;
    return static_cast<int64_t>(buffer_frames_) - padding;
  }

  bool Write(const int16_t* data, int64_t frames) override {
    if (!client_ || frames <= 0) return frames == 0;
    BYTE* target = nullptr;
    if (FAILED(render_->GetBuffer(static_cast<UINT32>(frames), &target))) return false;
    const size_t samples = static_cast<size_t>(frames) * kOutputChannels;
    if (float_samples_) {
      float* out = reinterpret_cast<float*>(target);
      for (size_t i = 0; i < samples; ++i) out[i] = data[i] / 32768.0f;
    } else {
      std::memcpy(target, data, samples * sizeof(int16_t));
    }
    if (FAILED(render_->ReleaseBuffer(static_cast<UINT32>(frames), 0))) return false;
    written_ += frames;
    if (!started_) {
      if (FAILED(client_->Start())) return false;
      started_ = true;
    }
    return true;
  }

  int64_t Delay() override {
    if (!started_) return written_;
    UINT64 position = 0;
    UINT64 qpc_time = 0;
    if (FAILED(clock_->GetPosition(&position, &qpc_time))) return -1;
    int64_t played =
        static_cast<int64_t>(static_cast<unsigned __int128>(position) * rate_ / clock_frequency_);
    if (qpc_time != 0) {
      // The position was taken at qpc_time; the device has gone on playing since.
      const int64_t since =
          std::clamp<int64_t>(QpcNow100ns() - static_cast<int64_t>(qpc_time), 0, kPeriodMs * 10000);
      played += since * rate_ / 10000000;
    }
    return written_ - std::clamp<int64_t>(played, 0, written_);
  }

  bool CanIdle() const override { return false; }

 private:
  const std::wstring id_;
  const unsigned rate_;
  HANDLE event_ = nullptr;  // signalled by the device each period; the mixer keeps its own time
  Com<IAudioClient> client_;
  Com<IAudioRenderClient> render_;
  Com<IAudioClock> clock_;
  bool float_samples_ = false;
  UINT32 buffer_frames_ = 0;
  UINT64 clock_frequency_ = 0;
  int64_t written_ = 0;  // frames written since the stream was opened
  bool started_ = false;
};

}  // namespace

ComScope::ComScope() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  balance_ = SUCCEEDED(hr);
  lasting_mta_ = hr == S_FALSE;
  usable_ = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
}

ComScope::~ComScope() {
  if (balance_) CoUninitialize();
}

int ListRenderEndpoints(std::wstring* default_id, std::vector<std::wstring>* others) {
  ComScope com;
  if (!com.usable()) return PLAYOUT_ERROR_DEVICE_OPEN;
  Com<IMMDeviceEnumerator> enumerator = Enumerator();
  if (!enumerator) return PLAYOUT_ERROR_DEVICE_OPEN;
  default_id->clear();
  others->clear();
  Com<IMMDevice> default_device;
  if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, default_device.Out()))) {
    *default_id = DeviceId(default_device.get());
  }
  Com<IMMDeviceCollection> collection;
  UINT count = 0;
  if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Out())) &&
      SUCCEEDED(collection->GetCount(&count))) {
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> device;
      if (FAILED(collection->Item(i, device.Out()))) continue;
      std::wstring id = DeviceId(device.get());
      if (!id.empty() && id != *default_id) others->push_back(std::move(id));
    }
  }
  std::sort(others->begin(), others->end());
  return PLAYOUT_OK;
}

int OpenWasapiOutput(const std::wstring& id, unsigned rate, std::unique_ptr<Output>* out) {
  ComScope com;
  if (!com.usable()) return PLAYOUT_ERROR_DEVICE_OPEN;
  auto output = std::make_unique<WasapiOutput>(id, rate);
  if (com.lasting_mta()) {
    if (const int error = output->Open()) return error;
  } else {
    // Only a check here: the mixer thread opens the stream at its first use.
    OpenedClient check;
    if (const int error = OpenClient(id, rate, nullptr, &check)) return error;
  }
  *out = std::move(output);
  return PLAYOUT_OK;
}

}  // namespace playout
