function cb_bytes(src, evt)
  % Reads its count of bytes, and three more on its first call: the
  % events after that are for bytes that came after them.
  n = evt.BytesAvailableFcnCount;
  if isempty(src.UserData)
    n = n + 3;
  end
  src.UserData = [src.UserData, read(src, n)];
  if numel(src.UserData) == 997
    disp('the bytes callback has finished');
  end
end
