// Numbers the calls of one loader so that only the answer to the latest call
// is painted: an earlier answer that arrives late would put back what the
// operator has already moved away from.
//
//   const nextSearch = latestCall();
//   const isLatest = nextSearch();
//   const data = await api(…);
//   if (!isLatest()) return;
export function latestCall() {
  let latest = 0;
  return () => {
    const mine = ++latest;
    return () => mine === latest;
  };
}
