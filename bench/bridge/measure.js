// Round trips from the page, through the query router or through the bare
// channel echo. Both sit behind the same promise wrapper so that only the
// carrier differs. Outcomes go into the title, which the host watches.
window.bench = (() => {
  "use strict";
  const kRequest = "Nabto.GetVersion";
  let roundTrip = null;
  let expected = null;
  let outcomes = 0;

  function report(outcome) {
    // The count keeps two equal outcomes from looking like no change.
    document.title = "done:" + ++outcomes + ":" + JSON.stringify(outcome);
  }

  function useRouter() {
    roundTrip = () => new Promise((resolve, reject) => {
      window.cefQuery({
        request: kRequest,
        onSuccess: resolve,
        onFailure: (code, message) => reject(new Error(code + " " + message)),
      });
    });
  }

  function useEcho() {
    return new Promise((ready) => {
      new QWebChannel(window.qt.webChannelTransport, (channel) => {
        const echo = channel.objects.echo;
        const waiting = new Map();
        let nextId = 1;
        echo.echoed.connect((id, text) => {
          const resolve = waiting.get(id);
          waiting.delete(id);
          if (resolve) {
            resolve(text);
          }
        });
        roundTrip = () => new Promise((resolve) => {
          const id = nextId++;
          waiting.set(id, resolve);
          echo.echo(id, kRequest);
        });
        ready();
      });
    });
  }

  function check(answer) {
    // A fast wrong answer proves nothing.
    if (answer !== expected) {
      throw new Error("answer " + JSON.stringify(answer) + ", expected " +
                      JSON.stringify(expected));
    }
  }

  // The smallest step of the clock, in microseconds; the engine coarsens it
  // unless the page is cross-origin isolated.
  function clockStep() {
    let step = Infinity;
    for (let i = 0; i < 50; ++i) {
      const start = performance.now();
      let now = start;
      while (now === start) {
        now = performance.now();
      }
      step = Math.min(step, now - start);
    }
    return step * 1000;
  }

  // `answer` is what the router must answer; the echo gives the request
  // back.
  async function setUp(kind, answer) {
    if (kind === "router") {
      expected = answer;
      useRouter();
    } else {
      expected = kRequest;
      await useEcho();
    }
    check(await roundTrip());
    return {
      clockStepUs: clockStep(),
      isolated: !!window.crossOriginIsolated,
      visibility: document.visibilityState,
    };
  }

  // Sequential round trips gather here until latency() sums them up, so
  // that the host can interleave short stretches of both carriers.
  let samples = [];

  async function sequential(count) {
    for (let i = 0; i < count; ++i) {
      const start = performance.now();
      const answer = await roundTrip();
      samples.push(performance.now() - start);
      check(answer);
    }
    return {count: count};
  }

  function latency() {
    const times = Float64Array.from(samples).sort();
    samples = [];
    const count = times.length;
    const at = (q) => times[Math.min(count - 1, Math.floor(q * count))] * 1000;
    return {p50: at(0.5), p99: at(0.99), count: count};
  }

  async function pipelined(count) {
    const start = performance.now();
    const answers = await Promise.all(Array.from({length: count}, roundTrip));
    const seconds = (performance.now() - start) / 1000;
    answers.forEach(check);
    return {qps: count / seconds, count: count};
  }

  function run(task) {
    task().then(report, (error) => report({error: String(error)}));
  }

  return {
    setUp: (kind, answer) => run(() => setUp(kind, answer)),
    sequential: (count) => run(() => sequential(count)),
    latency: () => run(async () => latency()),
    pipelined: (count) => run(() => pipelined(count)),
  };
})();
