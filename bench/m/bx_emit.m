function bx_emit(fid, row, cond, subj, metric, value, rep)
  fprintf(fid, '%s\t%s\t%s\t%s\t%.6g\t%d\n', row, cond, subj, metric, value, rep);
  fflush(fid);
end
