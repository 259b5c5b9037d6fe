function cb_gone(src, evt)
  % ErrorOccurredFcn: keeps the event, counts the calls.
  d = src.UserData;
  d.Calls = d.Calls + 1;
  d.Event = evt;
  src.UserData = d;
  disp('the error callback has finished');
end
